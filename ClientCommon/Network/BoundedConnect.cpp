#include "ClientCommon/Network/BoundedConnect.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <memory>

void connectWithin(TcpSocketPtr const& socket, boost::asio::ip::tcp::endpoint const& target,
                   std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    std::future<boost::system::error_code> outcome = done->get_future();
    boost::asio::post(socket->get_executor(), [socket, target, done] {
        socket->async_connect(target, [done](boost::system::error_code const& error) { done->set_value(error); });
    });
    if (outcome.wait_for(limit) != std::future_status::ready) {
        // The close ends the pending connect on the I/O thread.
        closeTcpSocket(socket);
        throw boost::system::system_error(boost::asio::error::timed_out);
    }
    const boost::system::error_code error = outcome.get();
    if (error) throw boost::system::system_error(error);
}
