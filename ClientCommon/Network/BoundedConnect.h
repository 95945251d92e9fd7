#pragma once
#include "ClientCommon/Network/ServerConnector.h"
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

/// Longest a client waits for a server to take its connection. The connects
/// block the frame, and a server that names an unreachable neighbour must not
/// hold the client for the system's own timeout (minutes).
constexpr std::chrono::milliseconds ClientConnectTimeout{5000};

/// Connects `socket` to `target` on the thread that runs the socket's I/O
/// context and waits at most `limit` for it. Throws
/// boost::system::system_error on failure, or with `timed_out` after closing
/// the socket. Must not be called on that I/O thread.
void connectWithin(TcpSocketPtr const& socket, boost::asio::ip::tcp::endpoint const& target,
                   std::chrono::milliseconds limit = ClientConnectTimeout);

/// The programs' connector: the system's resolver (IPv4) and connectWithin
/// with ClientConnectTimeout.
class BoundedConnector : public ServerConnector {
public:
    boost::asio::ip::tcp::endpoint resolve(boost::asio::io_context& io, std::string const& host,
                                           std::string const& port) override;
    TcpSocketPtr connect(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint const& target) override;
};
