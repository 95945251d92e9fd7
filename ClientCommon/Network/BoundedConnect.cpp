/*
 * Bounded TCP connects for the client programs. The connect starts on the socket's I/O thread
 * while the calling thread waits on a future for at most the limit. BoundedConnector resolves an
 * IPv4 endpoint, connects through connectWithin and closes the socket on any failure before
 * rethrowing.
 */
#include "ClientCommon/Network/BoundedConnect.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <memory>

void connectWithin(TcpSocketPtr const& socket, boost::asio::ip::tcp::endpoint const& target,
                   std::chrono::milliseconds limit) {
    // The promise is shared with the handler because after a timeout the handler still runs, once
    // the close cancels the connect, and sets a value nobody reads.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    std::future<boost::system::error_code> outcome = done->get_future();
    // Posted rather than started here, so the socket is only touched from its I/O thread, as the
    // header requires of the caller.
    boost::asio::post(socket->get_executor(), [socket, target, done] {
        socket->async_connect(target, [socket, done](boost::system::error_code const& error) {
            if (!error) sendWritesAtOnce(*socket);
            done->set_value(error);
        });
    });
    // A timeout closes the socket, which makes the pending connect complete on the I/O thread.
    if (outcome.wait_for(limit) != std::future_status::ready) {
        // The close ends the pending connect on the I/O thread.
        closeTcpSocket(socket);
        throw boost::system::system_error(boost::asio::error::timed_out);
    }
    const boost::system::error_code error = outcome.get();
    if (error) throw boost::system::system_error(error);
}

boost::asio::ip::tcp::endpoint BoundedConnector::resolve(boost::asio::io_context& io, std::string const& host,
                                                         std::string const& port) {
    boost::asio::ip::tcp::resolver resolver(io);
    // Only IPv4 results are asked for, and the first one is used.
    auto const results = resolver.resolve(boost::asio::ip::tcp::v4(), host, port);
    if (results.empty()) throw boost::system::system_error(boost::asio::error::host_not_found);
    return *results.begin();
}

TcpSocketPtr BoundedConnector::connect(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint const& target) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    try {
        connectWithin(socket, target);
    } catch (...) {
        // Other failures leave the socket open, so it is closed here before the error goes on to
        // the caller.
        closeTcpSocket(socket);
        throw;
    }
    return socket;
}
