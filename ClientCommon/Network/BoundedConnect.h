#pragma once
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
