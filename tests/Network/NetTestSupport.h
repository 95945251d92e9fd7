#pragma once
// Shared by the receiver and sender tests: an I/O thread around a real
// io_context, a recording dispatcher and deadline-bounded waiting.
#include "Common/Network/NetworkEvent.h"
#include "Common/Network/MessageSerializer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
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
