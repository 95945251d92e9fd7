#pragma once
// Shared by the receiver and sender tests: an I/O thread around a real
// io_context, a receiver on a loopback port, a recording dispatcher and
// deadline-bounded waiting.
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/NetworkEvent.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace nettest {

inline boost::asio::ip::address_v4 loopback() { return boost::asio::ip::make_address_v4("127.0.0.1"); }

/// Runs an io_context on its own thread for the life of the object.
class IoThread {
public:
    IoThread() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~IoThread() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
    /// Runs `fn` on the I/O thread and waits for it.
    void runOnIo(std::function<void()> fn) {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

/// A receiver (AbstractPacketReceiver or a subclass) on a free loopback
/// port: its UDP socket and a TCP acceptor on that port, run by an I/O
/// thread of its own. Set it up, then call receiver.start().
template <class Receiver>
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(AbstractPacketReceiver::DatagramHead head)
        : port(testsupport::freePort()),
          udpSocket(io.io, boost::asio::ip::udp::endpoint(loopback(), port)),
          acceptor(io.io, boost::asio::ip::tcp::endpoint(loopback(), port)),
          receiver(&io.io, &udpSocket, head) {}
    ~LoopbackReceiver() {
        io.runOnIo([this] {
            udpSocket.close();
            acceptor.close();
        });
        io.stop();
    }

    /// A connected pair: the test's client end, and the accepted end that the
    /// receiver reads.
    std::pair<std::unique_ptr<boost::asio::ip::tcp::socket>, TcpSocketPtr> connect() {
        auto accepted = std::make_shared<boost::asio::ip::tcp::socket>(io.io);
        auto client = std::make_unique<boost::asio::ip::tcp::socket>(clientIo);
        client->connect(acceptor.local_endpoint());
        acceptor.accept(*accepted);
        client->set_option(boost::asio::ip::tcp::no_delay(true));
        receiver.asyncReceive(accepted);
        return {std::move(client), accepted};
    }

    IoThread io;
    boost::asio::io_context clientIo;  ///< the test's own sockets; never run
    uint16_t port;
    boost::asio::ip::udp::socket udpSocket;
    boost::asio::ip::tcp::acceptor acceptor;
    Receiver receiver;
};

/// Keeps every event it is handed, on the main thread.
class RecordingDispatcher {
public:
    bool dispatchEvent(NetworkEventPtr event) {
        events.push_back(std::move(event));
        return true;
    }
    std::vector<NetworkEventPtr> events;
};

/// Polls `done` until it holds or `timeout` passes; true when it held.
inline bool waitUntil(std::function<bool()> const& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Veltra::Ping ping(uint32_t serial) {
    Veltra::Ping message;
    message.set_ping_serial_num(serial);
    return message;
}

inline Veltra::ObjectDestroy destroy(uint64_t id) {
    Veltra::ObjectDestroy message;
    message.set_id(id);
    return message;
}

inline uint64_t destroyedId(NetworkEvent const& event) {
    return static_cast<Veltra::ObjectDestroy const&>(*event.message).id();
}

}  // namespace nettest
