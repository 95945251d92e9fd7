/*
 * The client's choice of network parts: the base is built with clientConduct, and the factory
 * methods supply a ClientMessageDispatcher bound to the helper, a ClientReceiver that ends the
 * program when UDP stays silent, and a sender that logs each TCP send.
 */
#include "ClientCommon/Network/ClientNetworkProgram.h"

#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/Network/ClientReceiver.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"

namespace {
/// The client logs each TCP send it starts.
class ClientMessageSender : public MessageSender {
public:
    using MessageSender::MessageSender;

protected:
    // The hook runs before each TCP send; the client only writes a log line.
    void beforeTcpSend() override { DebugLog(LogType::Info, "sending TCP\n"); }
};
}  // namespace

ClientNetworkProgram::ClientNetworkProgram(NetworkHelper& helper_) : NetworkProgram(clientConduct()), helper(helper_) {}

std::unique_ptr<MessageDispatcher> ClientNetworkProgram::makeDispatcher(Network& network,
                                                                        boost::asio::io_context* io) {
    return std::make_unique<ClientMessageDispatcher>(network, io, helper);
}

// The Network and the last short argument are not used by the client's receiver.
std::unique_ptr<AbstractPacketReceiver> ClientNetworkProgram::makeReceiver(Network&, boost::asio::io_context* io,
                                                                           boost::asio::ip::udp::socket* udpSocket,
                                                                           short) {
    // The callback holds a plain pointer to the helper, so the helper has to outlive the receiver
    // that may call it.
    NetworkHelper* owner = &helper;
    return std::make_unique<ClientReceiver>(io, udpSocket, helper.getUdpSilenceLimit(),
                                            [owner](unsigned int seconds, std::string const& error) {
                                                // UDP silence ends the program with status 1 and a
                                                // reason naming the seconds and the error, such as
                                                // "no UDP packet received in 10 seconds (...)".
                                                owner->exitProgram(1, "no UDP packet received in " +
                                                                          std::to_string(seconds) +
                                                                          " seconds (" + error + ")");
                                            },
                                            helper.getUdpQueueCapacity());
}

std::unique_ptr<MessageSender> ClientNetworkProgram::makeMessageSender(boost::asio::io_context* io,
                                                                       boost::asio::ip::udp::socket* udpSocket,
                                                                       SenderSide side) {
    // Only the TCP log line differs from the shared MessageSender; the I/O context, UDP socket and
    // side are handed on as they are.
    return std::make_unique<ClientMessageSender>(io, udpSocket, side);
}
