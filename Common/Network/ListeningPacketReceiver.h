#pragma once
#include "Common/Network/AbstractPacketReceiver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

/// The receiver of a program that others connect to (game server,
/// coordinator): the shared reading machinery plus a TCP acceptor on the
/// program's port. Accepts run on the I/O thread.
class ListeningPacketReceiver : public AbstractPacketReceiver {
public:
    /// After a failed accept (out of descriptors, say) the listener tries again
    /// this much later rather than at once, so a lasting failure does not spin
    /// and peers can still connect once the cause is gone.
    static constexpr std::chrono::milliseconds AcceptRetryDelay{1000};

    /// The port the acceptor is bound to.
    uint16_t listeningPort() const;

protected:
    /// Listens on every IPv4 address at `listenPort` with address reuse and
    /// starts accepting on the I/O thread. Throws when the port cannot be
    /// bound. `udpSocket` is the facade's; `head` says what leads a datagram.
    ListeningPacketReceiver(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                            DatagramHead head, uint16_t listenPort);

private:
    /// Starts one asynchronous accept into a new socket.
    void asyncAccept();
    void handleTCPConnection(boost::system::error_code const& error, TcpSocketPtr const& socket);

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
};
