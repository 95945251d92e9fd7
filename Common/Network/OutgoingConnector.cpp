/*
 * Runs outgoing TCP connects without holding up the caller, and spaces out retries after failures.
 * start records the caller's callback under a fresh id on the main thread. It then posts the
 * resolve, the connect and a deadline timer to the I/O thread, where whichever ends first pushes
 * one Finished record into the shared Outbox under its mutex. poll swaps those records out and
 * runs the matching callbacks outside the lock. The destructor marks the Outbox closed, so
 * handlers that outlive the connector still hold the Outbox but drop their outcomes.
 */
#include "Common/Network/OutgoingConnector.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

using boost::asio::ip::tcp;

namespace {

/// One attempt on the I/O thread: whichever of the connect and the deadline
/// ends first reports, the other finds `over` set.
struct Attempt {
    Attempt(boost::asio::io_context& io) : resolver(io), socket(std::make_shared<tcp::socket>(io)), timer(io) {}
    tcp::resolver resolver;
    TcpSocketPtr socket;
    boost::asio::steady_timer timer;
    bool over = false;
};

}  // namespace

OutgoingConnector::OutgoingConnector(boost::asio::io_context& io_) : io(io_) {}

OutgoingConnector::~OutgoingConnector() {
    // Handlers may still run on the I/O thread after this; closing under the mutex stops them
    // adding records that no poll will read.
    std::lock_guard<std::mutex> lock(outbox->mutex);
    outbox->closed = true;
    outbox->finished.clear();
}

void OutgoingConnector::start(std::string const& host, std::string const& port, Done done,
                              std::chrono::milliseconds deadline) {
    const uint64_t id = nextId++;
    callbacks.emplace(id, std::move(done));
    auto box = outbox;
    boost::asio::post(io, [&io = io, box, id, host, port, deadline] {
        auto attempt = std::make_shared<Attempt>(io);
        auto report = [box, id, attempt](boost::system::error_code const& error) {
            // Both the timer and the connect path call report; the flag lets only the first one
            // produce an outcome and cancel the timer.
            if (attempt->over) return;
            attempt->over = true;
            attempt->timer.cancel();
            Finished outcome{id, nullptr, std::string()};
            if (error) {
                outcome.error = error.message();
                boost::system::error_code ignored;
                closeTcpSocketNow(*attempt->socket, ignored);
            } else {
                sendWritesAtOnce(*attempt->socket);
                outcome.socket = attempt->socket;
            }
            std::lock_guard<std::mutex> lock(box->mutex);
            if (!box->closed) box->finished.push_back(std::move(outcome));
        };
        attempt->timer.expires_after(deadline);
        attempt->timer.async_wait([attempt, report](boost::system::error_code const& error) {
            if (error) return;  // cancelled: the attempt ended first
            // Stops a resolve still running; a connect already under way ends when report closes
            // the socket, and its handler then finds `over` set.
            attempt->resolver.cancel();
            report(boost::asio::error::timed_out);
        });
        attempt->resolver.async_resolve(
            tcp::v4(), host, port,
            [attempt, report](boost::system::error_code const& error, tcp::resolver::results_type results) {
                if (attempt->over) return;
                if (error || results.empty()) {
                    // A lookup that returns no error and no addresses is still reported, as
                    // host_not_found, so the callback always gets a reason.
                    report(error ? error : make_error_code(boost::asio::error::host_not_found));
                    return;
                }
                boost::asio::async_connect(*attempt->socket, results,
                                           [report](boost::system::error_code const& connectError,
                                                    tcp::endpoint const&) { report(connectError); });
            });
    });
}

void OutgoingConnector::poll() {
    std::vector<Finished> ended;
    {
        std::lock_guard<std::mutex> lock(outbox->mutex);
        ended.swap(outbox->finished);
    }
    for (Finished& outcome : ended) {
        auto found = callbacks.find(outcome.id);
        if (found == callbacks.end()) continue;
        // The callback is moved out and erased before it runs, so one that calls start or poll
        // again does not find its own entry.
        Done done = std::move(found->second);
        callbacks.erase(found);
        if (done) done(outcome.socket, outcome.error);
    }
}

void ConnectBackoff::failed(int64_t nowMs) {
    // The 1st failure waits 1000 ms, the 4th waits 1000 << 3 = 8000 ms, and from the 6th on 1000
    // << 5 = 32000 is capped to 30000. Limiting the shift to 10 keeps it bounded however many
    // failures pile up.
    const unsigned int doublings = std::min(failures, 10u);
    const int64_t delay = std::min(MaxDelayMs, FirstDelayMs << doublings);
    ++failures;
    nextTryMs = nowMs + delay;
}
