#pragma once
// A test's end of a real connection to one of our programs: writes framed
// messages and reads whole messages back, with a deadline.
#include "Common/Network/MessageSerializer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

namespace wirepeer {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds Deadline{5};

inline boost::asio::ip::address_v4 loopback() { return boost::asio::ip::make_address_v4("127.0.0.1"); }

/// A peer's blocking end of a loopback connection that reads whole messages.
class Peer {
public:
    explicit Peer(std::shared_ptr<tcp::socket> socket_) : socket(std::move(socket_)) {}

    template <class M>
    void send(M const& message) {
        boost::asio::write(*socket, boost::asio::buffer(MessageSerializer::serializeMessage(message)));
    }

    /// The oldest message of `type` not returned before, reading until one
    /// arrives or the deadline passes; every message read stays in `received`.
    NetworkEventPtr waitFor(MessageTypes::MessageType type, std::chrono::milliseconds timeout = Deadline) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (size_t i = 0; i < received.size(); ++i)
                if (!taken[i] && received[i]->messageType == type) {
                    taken[i] = true;
                    return received[i];
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{socket->native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[4096];
            boost::system::error_code error;
            const size_t n = socket->read_some(boost::asio::buffer(chunk), error);
            if (error) return nullptr;
            for (auto& e : MessageSerializer::deserializeMessageArray(chunk, n, &leftovers)) {
                received.push_back(e);
                taken.push_back(false);
            }
        }
    }
    template <class M>
    M const& as(NetworkEventPtr const& event) {
        return static_cast<M const&>(*event->message);
    }

    std::shared_ptr<tcp::socket> socket;
    std::vector<NetworkEventPtr> received;

private:
    std::vector<bool> taken;
    std::string leftovers;
};

/// Accepts one connection on `acceptor`, waiting at most `timeout`; null if
/// none came.
inline std::shared_ptr<tcp::socket> acceptWithin(tcp::acceptor& acceptor, boost::asio::io_context& io,
                                                 std::chrono::milliseconds timeout = Deadline) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    auto socket = std::make_shared<tcp::socket>(io);
    boost::system::error_code error;
    acceptor.accept(*socket, error);
    return error ? nullptr : socket;
}

}  // namespace wirepeer
