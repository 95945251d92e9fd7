#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

/// How the client reaches a server: the first one it is given and every one a
/// server tells it of (ConnectToNearBy). The programs resolve the name and
/// connect within ClientConnectTimeout (BoundedConnector); the client's fuzz
/// target hands out loopback connections of its own instead. Main thread only.
class ServerConnector {
public:
    virtual ~ServerConnector() = default;

    /// The address of `host`:`port`. Throws std::exception when there is none.
    virtual boost::asio::ip::tcp::endpoint resolve(boost::asio::io_context& io, std::string const& host,
                                                   std::string const& port) = 0;
    /// A socket on `io` connected to `target`, not yet read. Throws
    /// std::exception when the connection cannot be made (and leaves nothing
    /// open).
    virtual TcpSocketPtr connect(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint const& target) = 0;
};
