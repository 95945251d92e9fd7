#include "Common/Network/TcpWriteQueue.h"

#include "Common/Debug/RateLimit.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

TcpWriteQueue* TcpWriteQueue::getInstance() {
    static TcpWriteQueue instance;
    return &instance;
}

void TcpWriteQueue::write(TcpSocketPtr const& socket, std::shared_ptr<std::string const> bytes, Completion done) {
    bool idle = false;
    bool overCap = false;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& queue = queues[socket.get()];
        if (!queue.writes.empty() && queue.socket.lock() != socket) {
            // Left by a connection that is gone: its writes never complete.
            totalBytes -= queue.bytes;
            queue = Queue{};
        }
        queue.socket = socket;
        waiting = queue.bytes;
        if (!queue.writes.empty() && queue.bytes + bytes->size() > capBytes.load(std::memory_order_relaxed)) {
            overCap = true;
        } else {
            idle = queue.writes.empty();
            queue.bytes += bytes->size();
            totalBytes += bytes->size();
            queue.writes.push_back({std::move(bytes), std::move(done)});
        }
    }
    if (overCap) {
        // Closing ends the write in flight with an error, which fails the
        // ones behind it in turn; the reader reports the connection closed.
        if (socket->is_open()) {
            RateLimitedPrint("Error peer %llx does not read: %zu bytes wait for it, closing the connection\n",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(socket.get())), waiting);
            boost::system::error_code ignored;
            closeTcpSocketNow(*socket, ignored);
        }
        if (done) done(boost::asio::error::no_buffer_space, 0);
        return;
    }
    if (idle) startNext(socket);
}

void TcpWriteQueue::startNext(TcpSocketPtr const& socket) {
    std::shared_ptr<std::string const> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = queues[socket.get()].writes.front().bytes;
    }
    // The entry stays in the table while its write is in flight; the handler
    // holds the socket, so its address cannot be reused by another meanwhile.
    boost::asio::async_write(*socket, boost::asio::buffer(*bytes),
                             [this, socket, bytes](boost::system::error_code const& error, size_t written) {
                                 finished(socket, error, written);
                             });
}

void TcpWriteQueue::finished(TcpSocketPtr const& socket, boost::system::error_code const& error, size_t bytes) {
    Completion done;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = queues.find(socket.get());
        Queue& queue = found->second;
        const size_t size = queue.writes.front().bytes->size();
        queue.bytes -= size;
        totalBytes -= size;
        done = std::move(queue.writes.front().done);
        queue.writes.pop_front();
        more = !queue.writes.empty();
        if (!more) queues.erase(found);
    }
    if (done) done(error, bytes);
    // After a failure the rest still get their own attempt and outcome; on a
    // closed socket that fails at once.
    if (more) startNext(socket);
}

size_t TcpWriteQueue::pending(TcpSocketPtr const& socket) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = queues.find(socket.get());
    return found == queues.end() ? 0 : found->second.writes.size();
}

size_t TcpWriteQueue::pendingBytes(TcpSocketPtr const& socket) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = queues.find(socket.get());
    return found == queues.end() ? 0 : found->second.bytes;
}

size_t TcpWriteQueue::totalPendingBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return totalBytes;
}
