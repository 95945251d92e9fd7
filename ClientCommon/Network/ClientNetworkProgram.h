#pragma once
#include "Common/Network/Network.h"

class NetworkHelper;

/// The client's parts of the network facade: the client dispatcher with its
/// master/watcher bookkeeping and the receiver with the UDP-silence rule.
class ClientNetworkProgram : public NetworkProgram {
public:
    explicit ClientNetworkProgram(NetworkHelper& helper);

    ProgramKind kind() const override { return ProgramKind::Client; }
    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override;
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network& network, boost::asio::io_context* io,
                                                         boost::asio::ip::udp::socket* udpSocket,
                                                         short port) override;
    std::unique_ptr<MessageSender> makeMessageSender(boost::asio::io_context* io,
                                                     boost::asio::ip::udp::socket* udpSocket,
                                                     SenderSide side) override;

private:
    NetworkHelper& helper;
};
