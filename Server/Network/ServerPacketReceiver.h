#pragma once
#include "Common/Network/AbstractPacketReceiver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

/// The game server's receiver: the shared reading machinery plus a TCP
/// acceptor on the game port for clients and neighbouring servers. Datagrams
/// start with the sender's qport. Accepts run on the I/O thread.
class ServerPacketReceiver final : public AbstractPacketReceiver {
public:
    /// After a failed accept (out of descriptors, say) the listener tries again
    /// this much later, so clients can still connect once the cause is gone.
    static constexpr std::chrono::milliseconds AcceptRetryDelay{1000};

    /// Listens on every IPv4 address at `port` with address reuse and starts
    /// accepting on the I/O thread. `unusedPort` is not used. Throws when the
    /// port cannot be bound. `udpSocket` is the facade's.
    ServerPacketReceiver(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                         short unusedPort, short port);

    /// Starts one asynchronous accept into a new socket.
    void asyncAccept();

    /// The port the acceptor is bound to.
    uint16_t listeningPort() const;

private:
    void handleTCPConnection(boost::system::error_code const& error, TcpSocketPtr const& socket);

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
};
