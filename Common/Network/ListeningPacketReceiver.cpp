#include "Common/Network/ListeningPacketReceiver.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"

#include <boost/asio/post.hpp>

#include <memory>

using boost::asio::ip::tcp;

ListeningPacketReceiver::ListeningPacketReceiver(boost::asio::io_context* io, boost::asio::ip::udp::socket* udpSocket,
                                                 DatagramHead head, uint16_t listenPort)
    : AbstractPacketReceiver(io, udpSocket, head),
      acceptor(*io, tcp::endpoint(tcp::v4(), listenPort), /*reuse_addr=*/true),
      retryTimer(*io) {
    // The first accept starts on the I/O thread, like every later one.
    boost::asio::post(*ioService, [this] { asyncAccept(); });
}

uint16_t ListeningPacketReceiver::listeningPort() const {
    boost::system::error_code error;
    auto const local = acceptor.local_endpoint(error);
    return error ? 0 : local.port();
}

void ListeningPacketReceiver::asyncAccept() {
    auto socket = std::make_shared<tcp::socket>(*ioService);
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code const& error) {
        handleTCPConnection(error, socket);
    });
}

void ListeningPacketReceiver::handleTCPConnection(boost::system::error_code const& error, TcpSocketPtr const& socket) {
    if (error) {
        RateLimitedPrint("Error in ServerPacketReceiver::handleTCPConnection: %s\n", error.message().c_str());
        if (error == boost::asio::error::operation_aborted || !acceptor.is_open()) return;
        // One failed accept must not end the listening for good: peers that
        // come later still have to be able to connect. The socket never
        // connected, so there is nothing to close or report.
        retryTimer.expires_after(AcceptRetryDelay);
        retryTimer.async_wait([this](boost::system::error_code const& waitError) {
            if (!waitError) asyncAccept();
        });
        return;
    }
    sendWritesAtOnce(*socket);
    auto event = std::make_shared<NetworkEvent>();
    event->eventType = EventTypes::NewConnection;
    event->setTcpSocket(socket);
    addTCPNetworkEvent(event);
    asyncReceive(socket);
    asyncAccept();
}
