#pragma once
#include "Common/Network/Network.h"

class NetworkHelper;

/// The client's parts of the network facade: the client dispatcher with its
/// master/watcher bookkeeping and the receiver with the UDP-silence rule.
class ClientNetworkProgram : public NetworkProgram {
public:
    explicit ClientNetworkProgram(NetworkHelper& helper);

    /// A client: a free port, one set of queues; it takes in the objects its
    /// servers describe and aligns its clock on the first.
    static Conduct clientConduct() {
        Conduct c;
        c.connectsWorld = true;
        c.acceptsNewPlayers = true;
        c.handlesObjects = true;
        c.syncsClockOnObjectInfo = true;
        return c;
    }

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
