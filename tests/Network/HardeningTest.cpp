// Limits on what a peer can make us hold or wait for: connects with a deadline
// and back-off, send queues capped per connection, half frames with a time
// limit, diagnostics capped per kind.
#include "Common/Debug/RateLimit.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/OutgoingConnector.h"
#include "Common/Network/TcpWriteQueue.h"

#include "NetTestSupport.h"
#include "tests/Support/BlackHole.h"
#include "tests/Support/FakeClock.h"
#include "tests/Support/FreePort.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <memory>
#include <boost/asio/write.hpp>

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace nettest;
using namespace std::chrono_literals;

namespace {

// --- connects -------------------------------------------------------------------

struct Outcome {
    // Set by the callback that record() builds. pollUntilEnded waits for ended, and socket stays
    // null when the attempt fails.
    bool ended = false;
    TcpSocketPtr socket;
    std::string error;
};

/// Polls the connector as the tick does until the attempt ended.
bool pollUntilEnded(OutgoingConnector& connector, Outcome const& outcome, std::chrono::milliseconds limit) {
    // The connector only moves forward when poll() is called, so a plain wait would never see the
    // attempt end. Each wait step polls once. The result is false when limit passes first.
    return waitUntil(
        [&] {
            connector.poll();
            return outcome.ended;
        },
        limit);
}

// One connector runs four attempts in turn: to a listener, to a port with no listener, to a name
// that cannot resolve, and to a port whose connects go unanswered. The last one checks that
// start() returns at once and that its 300 ms deadline, not the caller, ends it.
TEST(OutgoingConnector, ConnectsFailsAndGivesUpAtItsDeadlineWithoutBlockingTheCaller) {
    IoThread io;
    OutgoingConnector connector(io.io);
    // Each callback captures its Outcome by reference, so the Outcome must live until the poll
    // that ends its attempt.
    auto record = [](Outcome& into) {
        return [&into](TcpSocketPtr socket, std::string const& error) {
            into.ended = true;
            into.socket = std::move(socket);
            into.error = error;
        };
    };

    // The acceptor constructor binds and listens. The kernel completes the handshake into the
    // backlog even though nothing ever calls accept, so this connect succeeds.
    tcp::acceptor listener(io.io, tcp::endpoint(loopback(), testsupport::freePort()));
    Outcome connected;
    connector.start("127.0.0.1", std::to_string(listener.local_endpoint().port()), record(connected));
    ASSERT_TRUE(pollUntilEnded(connector, connected, 5s));
    ASSERT_TRUE(connected.socket) << connected.error;
    EXPECT_TRUE(connected.socket->is_open());
    // The handed-out socket is expected to have Nagle's delay turned off, so small tick writes
    // leave at once.
    tcp::no_delay nagleOff;
    connected.socket->get_option(nagleOff);
    EXPECT_TRUE(nagleOff.value()) << "a tick's write waits for no acknowledgement";

    Outcome refused;
    // The test relies on nothing listening on this fresh port. The attempt ends with no socket and
    // a non-empty error text.
    connector.start("127.0.0.1", std::to_string(testsupport::freePort()), record(refused));
    ASSERT_TRUE(pollUntilEnded(connector, refused, 5s));
    EXPECT_FALSE(refused.socket);
    EXPECT_FALSE(refused.error.empty());

    Outcome unresolvable;
    // Names under .invalid are reserved never to resolve. The attempt fails in resolution, inside
    // its 2000 ms deadline and the 5 s poll limit.
    connector.start("no.such.host.invalid", "21042", record(unresolvable), 2000ms);
    ASSERT_TRUE(pollUntilEnded(connector, unresolvable, 5s));
    EXPECT_FALSE(unresolvable.socket);

    testsupport::BlackHole hole;
    // Where the platform answers even these connects, the deadline case cannot be shown, so the
    // rest is skipped.
    if (!hole.hangs) GTEST_SKIP() << "connects to a full listener are answered here";
    Outcome unanswered;
    const auto start = std::chrono::steady_clock::now();
    connector.start("127.0.0.1", std::to_string(hole.port), record(unanswered), 300ms);
    // pending() counts attempts still running. A count of 1 right after start shows the call did
    // not wait for the handshake.
    EXPECT_EQ(connector.pending(), 1u) << "start returns at once";
    ASSERT_TRUE(pollUntilEnded(connector, unanswered, 5s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(unanswered.socket);
    // The attempt lasts about its 300 ms deadline. 250 ms allows for timer granularity, and 3 s
    // shows it did not run on toward the 5 s poll limit.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(connector.pending(), 0u);
}

TEST(ConnectBackoff, DelaysDoubleFromOneSecondUpToTheCeilingAndASuccessResets) {
    ConnectBackoff backoff;
    // A fresh backoff allows a try at any time, even at 0.
    EXPECT_TRUE(backoff.mayTry(0));
    int64_t now = 1000;
    // Each failure doubles the wait from 1000 ms: 1000, 2000, 4000, 8000, 16000. The next
    // doubling, 32000, would pass the 30000 ceiling, so it and every later delay stay at 30000.
    for (int64_t expected : {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}) {
        backoff.failed(now);
        EXPECT_EQ(backoff.nextTry() - now, expected);
        // The wait is inclusive of its end: one millisecond before nextTry is refused, nextTry
        // itself is allowed.
        EXPECT_FALSE(backoff.mayTry(now + expected - 1));
        EXPECT_TRUE(backoff.mayTry(now + expected));
        now += expected;
    }
    // A success forgets every earlier failure, so the next failure waits 1000 ms again, not 60000.
    backoff.succeeded();
    EXPECT_TRUE(backoff.mayTry(now));
    backoff.failed(now);
    EXPECT_EQ(backoff.nextTry() - now, 1000);
}

// --- send queue cap ---------------------------------------------------------------

TEST(TcpWriteQueueCap, APeerThatDoesNotReadIsCutOffOnceItsQueuePassesTheCapAndEverythingIsFreed) {
    IoThread io;
    tcp::acceptor listener(io.io, tcp::endpoint(loopback(), testsupport::freePort()));
    boost::asio::io_context peerIo;
    tcp::socket silent(peerIo);  // connects and never reads
    // A synchronous connect on a context that is never run. The peer takes no part beyond holding
    // its end open.
    silent.connect(listener.local_endpoint());
    auto ours = std::make_shared<tcp::socket>(io.io);
    listener.accept(*ours);

    // The queue is process-wide, so the cap set here is put back to DefaultCapBytes before any
    // assertion runs.
    TcpWriteQueue* queue = TcpWriteQueue::getInstance();
    // With 64 KiB chunks, four writes fit in the 256 KiB cap. The write that would take the
    // backlog past it is refused and the connection is cut off.
    const size_t cap = 256 * 1024;
    queue->setCapBytes(cap);
    auto chunk = std::make_shared<std::string const>(64 * 1024, 'x');
    // refused counts completions with no_buffer_space. failed counts any other error, which the
    // queued writes are expected to get once the connection closes.
    std::atomic<int> failed{0}, refused{0};
    size_t mostWaiting = 0;
    // Captured so the one "does not read" diagnostic can be counted below.
    testing::internal::CaptureStdout();
    // Far more than the kernel buffers and the cap together.
    for (int i = 0; i < 400 && ours->is_open(); ++i) {
        // write runs on the I/O thread, where the socket's handlers run. runOnIo waits for it, so
        // each pendingBytes sample below follows a finished call.
        io.runOnIo([&] {
            queue->write(ours, chunk, [&](boost::system::error_code const& error, size_t) {
                if (error == boost::asio::error::no_buffer_space)
                    ++refused;
                else if (error)
                    ++failed;
            });
        });
        // Sampled after every write, so mostWaiting is the largest backlog observed, not only the
        // final one.
        mostWaiting = std::max(mostWaiting, queue->pendingBytes(ours));
    }
    // After the cut-off, the waiting writes complete with errors and the queue drops its bytes and
    // entries for ours. Both counts must reach 0.
    const bool drained = waitUntil([&] { return queue->pendingBytes(ours) == 0 && queue->pending(ours) == 0; });
    // Flushed so that buffered stdout reaches the capture before it is read.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    queue->setCapBytes(TcpWriteQueue::DefaultCapBytes);

    EXPECT_FALSE(ours->is_open()) << "the connection is closed";
    EXPECT_LE(mostWaiting, cap) << "never more than the cap waits";
    EXPECT_EQ(refused.load(), 1) << "the write that crossed the cap";
    EXPECT_TRUE(drained) << "what waited failed and was freed";
    EXPECT_GT(failed.load(), 0);
    size_t lines = 0;
    // Counts every occurrence. One line means repeated refusals on this connection were not each
    // reported.
    for (size_t at = out.find("does not read"); at != std::string::npos; at = out.find("does not read", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
    // The silent peer sees the end.
    silent.non_blocking(false);
    std::vector<char> sink(1 << 20);
    boost::system::error_code readError;
    while (!readError) silent.read_some(boost::asio::buffer(sink), readError);
    EXPECT_TRUE(readError);
}

TEST(TcpWriteQueueCap, AWriteLeftInFlightByADestroyedIoServiceDoesNotHoldUpALaterConnectionAtItsAddress) {
    TcpWriteQueue* queue = TcpWriteQueue::getInstance();
    auto bytes = std::make_shared<std::string const>("hello");
    // Both sockets live at this one address, as the allocator may arrange.
    alignas(tcp::socket) unsigned char place[sizeof(tcp::socket)];
    // The deleter runs only the destructor, because the storage is the stack array place. Each
    // socket must be gone before place goes out of scope.
    auto socketAt = [&place](boost::asio::io_context& io) {
        return TcpSocketPtr(new (place) tcp::socket(io), [](tcp::socket* socket) { std::destroy_at(socket); });
    };
    std::weak_ptr<tcp::socket> first;
    {
        // Never run: the write stays in flight until the service goes, and
        // its handler with the socket.
        boost::asio::io_context stopped;
        auto socket = socketAt(stopped);
        socket->open(tcp::v4());
        // With stopped never run, the write's handler, and the socket it owns, stays queued. For
        // the queue, a write at this address is in flight.
        queue->write(socket, bytes, nullptr);
        first = socket;
    }
    // Destroying the context destroyed the unrun handler, the last owner, so the first socket is
    // already gone at this point.
    ASSERT_TRUE(first.expired());

    IoThread io;
    tcp::acceptor listener(io.io, tcp::endpoint(loopback(), testsupport::freePort()));
    // The new socket takes the very storage of the first one. This write completing shows the
    // queue did not keep it behind the stale in-flight write at the same address.
    TcpSocketPtr ours = socketAt(io.io);
    boost::asio::io_context peerIo;
    tcp::socket peer(peerIo);
    peer.connect(listener.local_endpoint());
    listener.accept(*ours);

    std::atomic<bool> written{false};
    io.runOnIo([&] {
        queue->write(ours, bytes, [&](boost::system::error_code const& error, size_t) { written = !error; });
    });
    ASSERT_TRUE(waitUntil([&] { return written.load(); })) << "the write waited behind the one that never ends";
    char received[5];
    // Reads exactly the five bytes of "hello", blocking until they arrive.
    boost::asio::read(peer, boost::asio::buffer(received));
    EXPECT_EQ(std::string(received, 5), "hello");
    // Closed on the I/O thread, where its handlers run, before that thread is stopped.
    io.runOnIo([&] { ours->close(); });
    io.stop();
}

// --- half frames --------------------------------------------------------------------

class HalfFrames : public testing::Test, protected LoopbackReceiver<AbstractPacketReceiver> {
protected:
    HalfFrames() : LoopbackReceiver(AbstractPacketReceiver::DatagramHead::Qport) {
        // Set before start, so the limit applies to every connection. The 400 ms appears in the
        // log line checked below.
        receiver.setHalfFrameLimit(400ms);
        receiver.start();
    }
    // A one-byte non-blocking read. would_block means the connection is open and quiet, and any
    // other error means the receiver closed it. A byte actually read also returns false.
    bool closed(tcp::socket& client) {
        client.non_blocking(true);
        char byte;
        boost::system::error_code error;
        client.read_some(boost::asio::buffer(&byte, 1), error);
        return error && error != boost::asio::error::would_block;
    }
};

TEST_F(HalfFrames, AConnectionHoldingAnIncompleteFrameTooLongIsClosedOneThatCompletesFramesIsNot) {
    const std::string frame = MessageSerializer::serializeMessage(destroy(5));
    // stalled gets every byte of the frame but the last, then nothing more.
    auto stalled = connect().first;
    auto busy = connect().first;
    testing::internal::CaptureStdout();
    boost::asio::write(*stalled, boost::asio::buffer(frame.substr(0, frame.size() - 1)));
    // The busy one always ends its writes inside a frame, but completes one
    // each time: that is progress, for well over the limit.
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    boost::asio::write(*busy, boost::asio::buffer(frame.substr(0, 2)));
    while (std::chrono::steady_clock::now() < until) {
        // Each write carries the rest of the open frame plus the first two bytes of the next,
        // about twelve writes in the 1200 ms.
        boost::asio::write(*busy, boost::asio::buffer(frame.substr(2) + frame.substr(0, 2)));
        std::this_thread::sleep_for(100ms);
    }
    // The stalled bytes are far past 400 ms by now. Up to waitUntil's 5 s is allowed for the close
    // to show.
    const bool stalledClosed = waitUntil([&] { return closed(*stalled); });
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stalledClosed);
    EXPECT_FALSE(closed(*busy));
    EXPECT_NE(out.find("held an incomplete frame for over 400 ms, closing it"), std::string::npos) << out;
    // stalled was closed and dropped. busy still holds its two leading bytes, so exactly one
    // connection keeps a partial frame.
    EXPECT_EQ(receiver.connectionsWithHalfFrames(), 1u) << "only the busy one holds bytes";
}

// --- rate-limited diagnostics -----------------------------------------------------------

TEST(RateLimiter, TenLinesASecondPerKindThenOneCountOfTheRest) {
    RateLimiter limiter;
    uint64_t suppressed = 0;
    int allowed = 0;
    // 25 calls within 5000..5024 ms fall in one window: 10 pass and 15 are held back.
    for (int i = 0; i < 25; ++i) allowed += limiter.allow(5000 + i, suppressed) ? 1 : 0;
    EXPECT_EQ(allowed, 10);
    // takeEnded returns the count of a window that has ended by the given time. The window
    // starting at 5000 is still open at 5500 and has ended at 6000. Once taken, the count is
    // cleared.
    EXPECT_EQ(limiter.takeEnded(5500), 0u) << "the second is not over";
    EXPECT_EQ(limiter.takeEnded(6000), 15u);
    EXPECT_EQ(limiter.takeEnded(6001), 0u) << "reported once";
    // A new second: the count of the last one comes with its first line.
    for (int i = 0; i < 12; ++i) limiter.allow(7000, suppressed);
    EXPECT_TRUE(limiter.allow(8000, suppressed));
    EXPECT_EQ(suppressed, 2u);
    // A clock that steps back starts a new second too.
    for (int i = 0; i < 10; ++i) limiter.allow(8000, suppressed);
    EXPECT_TRUE(limiter.allow(100, suppressed));
    EXPECT_EQ(suppressed, 1u);
}

TEST(RateLimiter, AFloodOfOneKindPrintsTenLinesAndACountWhileOtherKindsStillPrint) {
    // The fake clock drives RateLimitedPrint's windows, so the window's end is crossed exactly
    // when the test advances it.
    FakeClock::install(50'000);
    auto printed = [](auto&& f) {
        testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    };
    const std::string within = printed([] {
        // All 1000 share one format string, which the count line names, so they are one kind. A
        // different format string is a separate kind and still prints during the flood.
        for (int i = 0; i < 1000; ++i) RateLimitedPrint("flooded line %d\n", i);
        RateLimitedPrint("another kind\n");
        // One millisecond short of the window's end, the flush has no ended window to report.
        FakeClock::advanceMs(RateLimiter::WindowMs - 1);
        Debug::flushSuppressed();
    });
    const std::string after = printed([] {
        // This step ends the window, so the flush prints 1000 − 10 = 990 suppressed, naming the
        // format.
        FakeClock::advanceMs(1);
        Debug::flushSuppressed();
    });
    FakeClock::uninstall();
    const std::string out = within + after;
    size_t lines = 0;
    for (size_t at = out.find("flooded line"); at != std::string::npos; at = out.find("flooded line", at + 1)) ++lines;
    EXPECT_EQ(lines, 11u) << out;  // ten, and the kind named in the count
    EXPECT_EQ(within.find("more suppressed"), std::string::npos) << "the second is not over\n" << within;
    EXPECT_NE(after.find("... 990 more suppressed: flooded line %d"), std::string::npos) << out;
    EXPECT_NE(within.find("another kind"), std::string::npos);
}

}  // namespace
