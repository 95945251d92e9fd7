#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

/// Orders the writes to each TCP connection: one write in flight per
/// connection, the others wait behind it in the order they were queued, so
/// the bytes of two buffers never interleave even when a write completes in
/// parts. Every sender of the process writes through the one instance.
///
/// write() must be called on the thread that runs the socket's I/O service;
/// the completion runs there too.
class TcpWriteQueue {
public:
    using Completion = std::function<void(boost::system::error_code const&, size_t bytes)>;

    static TcpWriteQueue* getInstance();

    /// Queues all of `bytes` for `socket`; `done` gets the outcome. The bytes
    /// are shared, not copied, and kept alive until the write ends.
    void write(TcpSocketPtr const& socket, std::shared_ptr<std::string const> bytes, Completion done);

    /// Writes queued or in flight on `socket`; for tests and diagnostics.
    size_t pending(TcpSocketPtr const& socket);

private:
    struct Pending {
        std::shared_ptr<std::string const> bytes;
        Completion done;
    };

    void startNext(TcpSocketPtr const& socket);
    void finished(TcpSocketPtr const& socket, boost::system::error_code const& error, size_t bytes);

    // Tests run several I/O services one after another and sometimes side by
    // side, so the table is locked; the lock is never held across a callback.
    std::mutex mutex;
    std::unordered_map<boost::asio::ip::tcp::socket*, std::deque<Pending>> queues;
};
