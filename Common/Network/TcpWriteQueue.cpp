#include "Common/Network/TcpWriteQueue.h"

#include <boost/asio/write.hpp>

TcpWriteQueue* TcpWriteQueue::getInstance() {
    static TcpWriteQueue instance;
    return &instance;
}

void TcpWriteQueue::write(TcpSocketPtr const& socket, std::shared_ptr<std::string const> bytes, Completion done) {
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& queue = queues[socket.get()];
        idle = queue.empty();
        queue.push_back({std::move(bytes), std::move(done)});
    }
    if (idle) startNext(socket);
}

void TcpWriteQueue::startNext(TcpSocketPtr const& socket) {
    std::shared_ptr<std::string const> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = queues[socket.get()].front().bytes;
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
        done = std::move(found->second.front().done);
        found->second.pop_front();
        more = !found->second.empty();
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
    return found == queues.end() ? 0 : found->second.size();
}
