#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/system/error_code.hpp>

#include <atomic>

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
/// What waits for one connection is capped in bytes: a peer that does not
/// read cannot make us hold more than that for it. The write that would pass
/// the cap closes the connection instead (one diagnostic); the reader then
/// reports it closed, and everything queued for it fails and is freed.
///
/// write() must be called on the thread that runs the socket's I/O service;
/// the completion runs there too.
class TcpWriteQueue {
public:
    using Completion = std::function<void(boost::system::error_code const&, size_t bytes)>;

    /// Bytes one connection may have waiting (in flight included). Far above
    /// what a reading peer lets pile up: a new player is told of every object
    /// in a few hundred kilobytes at most.
    static constexpr size_t DefaultCapBytes = 4u << 20;

    static TcpWriteQueue* getInstance();

    /// Queues all of `bytes` for `socket`; `done` gets the outcome. The bytes
    /// are shared, not copied, and kept alive until the write ends.
    void write(TcpSocketPtr const& socket, std::shared_ptr<std::string const> bytes, Completion done);

    /// Writes queued or in flight on `socket`; for tests and diagnostics.
    size_t pending(TcpSocketPtr const& socket);
    /// Bytes of those writes.
    size_t pendingBytes(TcpSocketPtr const& socket);
    /// Bytes waiting on all connections together.
    size_t totalPendingBytes();

    void setCapBytes(size_t bytes) { capBytes = bytes; }
    size_t getCapBytes() const { return capBytes; }

private:
    struct Pending {
        std::shared_ptr<std::string const> bytes;
        Completion done;
    };

    void startNext(TcpSocketPtr const& socket);
    void finished(TcpSocketPtr const& socket, boost::system::error_code const& error, size_t bytes);

    // Tests run several I/O services one after another and sometimes side by
    // side, so the table is locked; the lock is never held across a callback.
    struct Queue {
        std::deque<Pending> writes;
        size_t bytes = 0;
        /// The connection the writes are for. An I/O service destroyed with a
        /// write in flight takes the write's handler and with it the socket,
        /// but not the entry: a later socket at the same address must not
        /// wait behind a write that will never end.
        std::weak_ptr<boost::asio::ip::tcp::socket> socket;
    };
    std::mutex mutex;
    std::unordered_map<boost::asio::ip::tcp::socket*, Queue> queues;
    size_t totalBytes = 0;
    std::atomic<size_t> capBytes{DefaultCapBytes};
};
