// The UDP broadcast flush of a server's client-side sender, against the two
// plain ways of putting the same datagrams on the wire: a sendto() loop and
// sendmmsg() batches.
//
// Recipients are real UDP sockets bound on 127.0.0.1 (ports picked by the
// kernel, so they never take a port the tests draw from). Every datagram is
// delivered into a recipient's receive queue; the queues are drained between
// iterations, outside the timing, and the drain checks that each recipient got
// exactly what was sent. All three variants send the same datagrams (one
// tick's object updates packed into 1400-byte buffers) from one socket to the
// same recipients in the same order, and report datagrams per second.
//
// The flush variant times the whole road on one thread: the flush on the
// main thread's side, then the I/O context run until every send it started has
// completed, as the program's I/O thread would. All work of every variant
// happens on the benchmark thread, so rates are per second of that thread's
// CPU time (system time included), which a busy machine disturbs less than
// wall-clock time. Refilling the queue and draining the recipients are not
// timed.
#include "Common/Debug/Logger.h"
#include "Common/Network/MessageSender.h"
#include "bench/Network/BenchUpdate.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

using boost::asio::ip::udp;

namespace {

constexpr int UpdatesPerTick = 100;

boost::asio::ip::address_v4 loopbackAddress() { return boost::asio::ip::make_address_v4("127.0.0.1"); }

/// N recipients bound on loopback and the sending socket, on one context.
class Loopback {
public:
    explicit Loopback(size_t recipients) : sender(io, udp::endpoint(loopbackAddress(), 0)) {
        receivers.reserve(recipients);
        endpoints.reserve(recipients);
        for (size_t i = 0; i < recipients; ++i) {
            receivers.emplace_back(io, udp::endpoint(loopbackAddress(), 0));
            receivers.back().non_blocking(true);
            receivers.back().set_option(udp::socket::receive_buffer_size(1 << 20));
            auto endpoint = std::make_unique<CommEndpoint>(CommEndpointTypes::Client);
            endpoint->setUdpEndpoint(receivers.back().local_endpoint());
            addresses.push_back(*static_cast<sockaddr_in const*>(
                static_cast<void const*>(receivers.back().local_endpoint().data())));
            recipientList.push_back(endpoint.get());
            endpoints.push_back(std::move(endpoint));
        }
    }

    /// Empties every receive queue; true when each recipient got one datagram
    /// of each of `sizes`, in that order. Loopback delivery may lag a moment
    /// behind the send, so a missing datagram is waited for (within a bound).
    bool drain(std::vector<size_t> const& sizes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool ok = true;
        char buffer[2048];
        for (auto& receiver : receivers) {
            size_t got = 0;
            for (;;) {
                boost::system::error_code error;
                const size_t n = receiver.receive(boost::asio::buffer(buffer), 0, error);
                if (error) {
                    if (got >= sizes.size() || std::chrono::steady_clock::now() > deadline) break;
                    pollfd readable{receiver.native_handle(), POLLIN, 0};
                    ::poll(&readable, 1, 10);
                    continue;
                }
                if (got >= sizes.size() || n != sizes[got]) ok = false;
                ++got;
            }
            if (got != sizes.size()) ok = false;
        }
        return ok;
    }

    boost::asio::io_context io;
    udp::socket sender;
    std::vector<udp::socket> receivers;
    std::vector<std::unique_ptr<CommEndpoint>> endpoints;
    std::list<CommEndpoint*> recipientList;
    std::vector<sockaddr_in> addresses;
};

/// Fills the sender's UDP broadcast queue with one tick of updates.
void queueTick(MessageSender& sender, std::vector<Veltra::ObjectUpdate>& updates) {
    for (auto& update : updates) sender.broadcast(update);
}

std::vector<Veltra::ObjectUpdate> makeTick() {
    std::vector<Veltra::ObjectUpdate> updates;
    for (int i = 0; i < UpdatesPerTick; ++i) updates.push_back(bench::objectUpdate(3, i, 0));
    return updates;
}

/// The datagrams the flush would send for one tick (the same bytes but for
/// the time stamps).
std::vector<std::string> tickDatagrams(Loopback& net) {
    MessageSender packer(&net.io, &net.sender, SenderSide::Other);
    auto updates = makeTick();
    queueTick(packer, updates);
    return {packer.udpBroadcastQueue().begin(), packer.udpBroadcastQueue().end()};
}

/// What one flush sends: a tick's datagrams to every recipient.
struct Flush {
    explicit Flush(Loopback& net) : datagrams(tickDatagrams(net)) {
        for (auto const& d : datagrams) {
            sizes.push_back(d.size());
            bytes += d.size() * net.receivers.size();
        }
        perFlush = datagrams.size() * net.receivers.size();
    }
    std::vector<std::string> datagrams;
    std::vector<size_t> sizes;
    size_t perFlush = 0;  ///< datagrams
    size_t bytes = 0;
};

/// Drains the recipients outside the timing; false (the run marked as
/// failed) when one of them missed a datagram of the flush.
bool drainedUntimed(benchmark::State& state, Loopback& net, Flush const& flush) {
    state.PauseTiming();
    if (!net.drain(flush.sizes)) {
        state.SkipWithError("a recipient missed datagrams");
        return false;
    }
    state.ResumeTiming();
    return true;
}

void report(benchmark::State& state, Flush const& flush) {
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(state.iterations() * flush.perFlush), benchmark::Counter::kIsRate);
    state.counters["per_flush"] = static_cast<double>(flush.perFlush);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flush.bytes));
}

void BM_BroadcastFlush(benchmark::State& state) {
    Loopback net(static_cast<size_t>(state.range(0)));
    MessageSender sender(&net.io, &net.sender, SenderSide::ClientSide);
    auto updates = makeTick();
    const Flush flush(net);

    auto* log = Logger::getInstance();
    const auto droppedBefore = log->droppedUdp.load();
    const auto sentBefore = log->packets[LogSlot::CsUdpSent].load();
    for (auto _ : state) {
        state.PauseTiming();
        queueTick(sender, updates);
        state.ResumeTiming();

        sender.sendQueuedBroadcastMessages(net.recipientList);
        net.io.restart();
        net.io.run();

        if (!drainedUntimed(state, net, flush)) break;
    }
    if (log->droppedUdp.load() != droppedBefore) state.SkipWithError("the flush dropped datagrams");
    if (log->packets[LogSlot::CsUdpSent].load() - sentBefore != state.iterations() * flush.perFlush) {
        state.SkipWithError("not every send completed");
    }
    report(state, flush);
}

void BM_RawSendtoLoop(benchmark::State& state) {
    Loopback net(static_cast<size_t>(state.range(0)));
    const Flush flush(net);
    const int fd = net.sender.native_handle();

    for (auto _ : state) {
        for (auto const& datagram : flush.datagrams) {
            for (auto const& address : net.addresses) {
                if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr const*>(&address),
                             sizeof address) < 0) {
                    state.SkipWithError(std::strerror(errno));
                }
            }
        }

        if (!drainedUntimed(state, net, flush)) break;
    }
    report(state, flush);
}

void BM_SendmmsgBatch(benchmark::State& state) {
    Loopback net(static_cast<size_t>(state.range(0)));
    Flush flush(net);
    const int fd = net.sender.native_handle();

    std::vector<iovec> iovecs(flush.perFlush);
    std::vector<mmsghdr> messages(flush.perFlush);
    for (auto _ : state) {
        size_t n = 0;
        for (auto& datagram : flush.datagrams) {
            for (auto& address : net.addresses) {
                iovecs[n] = {datagram.data(), datagram.size()};
                std::memset(&messages[n], 0, sizeof messages[n]);
                messages[n].msg_hdr.msg_name = &address;
                messages[n].msg_hdr.msg_namelen = sizeof address;
                messages[n].msg_hdr.msg_iov = &iovecs[n];
                messages[n].msg_hdr.msg_iovlen = 1;
                ++n;
            }
        }
        for (size_t done = 0; done < n;) {
            const int sent = ::sendmmsg(fd, &messages[done], static_cast<unsigned>(n - done), 0);
            if (sent <= 0) {
                state.SkipWithError(std::strerror(errno));
                break;
            }
            done += static_cast<size_t>(sent);
        }

        if (!drainedUntimed(state, net, flush)) break;
    }
    report(state, flush);
}

}  // namespace

BENCHMARK(BM_BroadcastFlush)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSendtoLoop)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendmmsgBatch)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
