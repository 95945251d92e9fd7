#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// Outgoing TCP connections that never hold up the caller: the resolve and the
/// connect run on the I/O thread with a deadline, and the outcome is handed
/// back on the main thread at the next poll().
///
/// Threads: start, poll and pending on the main thread; the resolver, the
/// socket and the deadline timer on the I/O thread. The two meet only at the
/// list of finished attempts (one mutex, never held across a callback).
class OutgoingConnector {
public:
    /// The connected socket, or null with the reason in `error`.
    using Done = std::function<void(TcpSocketPtr socket, std::string const& error)>;

    /// Longest a resolve and connect together may take by default.
    static constexpr std::chrono::milliseconds DefaultDeadline{3000};

    explicit OutgoingConnector(boost::asio::io_context& io);
    /// Attempts still running end on the I/O thread; their outcomes are dropped.
    ~OutgoingConnector();
    OutgoingConnector(OutgoingConnector const&) = delete;
    OutgoingConnector& operator=(OutgoingConnector const&) = delete;

    /// Starts connecting to host:port (IPv4). `done` runs in a later poll(),
    /// exactly once, unless the connector is destroyed first.
    void start(std::string const& host, std::string const& port, Done done,
               std::chrono::milliseconds deadline = DefaultDeadline);

    /// Runs the callbacks of the attempts that ended since the last call.
    void poll();

    /// Attempts started and not yet handed back by poll().
    size_t pending() const { return callbacks.size(); }

private:
    struct Finished {
        uint64_t id;
        TcpSocketPtr socket;
        std::string error;
    };
    /// What the I/O thread's handlers share with the main thread; outlives the
    /// connector while handlers hold it.
    struct Outbox {
        std::mutex mutex;
        std::vector<Finished> finished;
        bool closed = false;
    };

    boost::asio::io_context& io;
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
    std::map<uint64_t, Done> callbacks;  // main thread only
    uint64_t nextId = 1;
};

/// When to try a peer again after failed connects: 1 s after the first failure,
/// doubling up to a ceiling, back to at once after a success. Times are
/// milliseconds of any steady clock the caller chooses.
class ConnectBackoff {
public:
    static constexpr int64_t FirstDelayMs = 1000;
    static constexpr int64_t MaxDelayMs = 30000;

    bool mayTry(int64_t nowMs) const { return nowMs >= nextTryMs; }
    void failed(int64_t nowMs);
    void succeeded() {
        failures = 0;
        nextTryMs = 0;
    }
    unsigned int failureCount() const { return failures; }
    int64_t nextTry() const { return nextTryMs; }

private:
    unsigned int failures = 0;
    int64_t nextTryMs = 0;
};
