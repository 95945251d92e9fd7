/*
 * Tests MessageSender: how it packs frames into buffers of at most 1400 bytes, and how queued
 * messages reach each destination over UDP or TCP. It also tests how broadcasts to a recipient
 * list are sent within a time budget and dropped beyond it. The fixture gives the sender a
 * loopback UDP socket and an I/O thread on which sends complete, while the test's peers own
 * non-blocking sockets polled with waitUntil. Results are read from received datagrams or streams,
 * Logger counters, BroadcastBuffer::liveCount and captured stdout. Tests that replace the clock
 * through Timer::setClockSource rely on the destructor to restore it.
 */
#include "Common/Network/MessageSender.h"

#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/TcpWriteQueue.h"
#include "NetTestSupport.h"
#include "tests/Support/FreePort.h"

#include <gtest/gtest.h>

#include <future>

#include <optional>

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace nettest;

namespace {

// The qport this sender writes. Wherever a buffer carries one, its first four bytes equal
// qportToString(OwnQport).
constexpr uint32_t OwnQport = 0x00050009;

/// A UDP peer on a free loopback port that collects what it is sent.
struct UdpPeer {
    // Bound on a free loopback port and set non-blocking, so receive() can poll instead of
    // blocking forever.
    explicit UdpPeer(boost::asio::io_context& io) : socket(io, udp::endpoint(loopback(), testsupport::freePort())) {
        socket.non_blocking(true);
    }
    /// The next datagram, or nothing when none came before the deadline.
    std::optional<std::string> receive() {
        char buffer[4096];
        size_t n = 0;
        // Each poll tries one receive. An error, such as no datagram yet, makes waitUntil try
        // again until its deadline, and n keeps the size of the datagram that arrived.
        const bool got = waitUntil([&] {
            boost::system::error_code ec;
            n = socket.receive(boost::asio::buffer(buffer), 0, ec);
            return !ec;
        });
        if (!got) return std::nullopt;
        return std::string(buffer, n);
    }
    udp::endpoint address() const { return socket.local_endpoint(); }
    udp::socket socket;
};

// Sets only the required fields; the id is what the tests follow through transit. queue() stamps
// the timestamp in place, as the per-destination test checks against the synced clock.
Veltra::ObjectUpdate update(uint64_t id) {
    Veltra::ObjectUpdate message;
    message.set_id(id);
    message.set_timestamp(0);
    return message;
}

// A complete ObjectInfo whose size is set through padding, the length of the player name. Padding
// 1000 makes a frame of over 1000 bytes, and padding 1500 makes one that fits no 1400-byte buffer.
Veltra::ObjectInfo info(uint64_t id, size_t padding) {
    Veltra::ObjectInfo message;
    message.set_id(id);
    message.set_objecttype(0);
    message.set_timestamp(0);
    auto* p = message.mutable_position();
    p->set_x(1);
    p->set_y(2);
    p->set_z(3);
    auto* o = message.mutable_orientation();
    o->set_x(0);
    o->set_y(0);
    o->set_z(0);
    o->set_w(1);
    message.mutable_playerdata()->set_health(100);
    message.mutable_playerdata()->set_name(std::string(padding, 'p'));
    return message;
}

uint64_t idOf(NetworkEvent const& event) {
    switch (event.messageType) {
    // The static_cast relies on the event's type tag naming the class of its message.
    case MessageTypes::ObjectUpdate: return static_cast<Veltra::ObjectUpdate const&>(*event.message).id();
    case MessageTypes::ObjectInfo: return static_cast<Veltra::ObjectInfo const&>(*event.message).id();
    case MessageTypes::ObjectDestroy: return static_cast<Veltra::ObjectDestroy const&>(*event.message).id();
    // Any other type gives all bits set, an id no test uses.
    default: return ~0ull;
    }
}

/// Ids of the frames in a datagram after `headBytes` bytes of qport.
std::vector<uint64_t> idsIn(std::string const& datagram, size_t headBytes) {
    std::string rest;
    std::vector<uint64_t> ids;
    for (auto const& event :
         MessageSerializer::deserializeMessageArray(datagram.data() + headBytes, datagram.size() - headBytes, &rest)) {
        ids.push_back(idOf(*event));
    }
    // Everything after the head must parse into whole frames. A partial frame would land in rest
    // and fail this check.
    EXPECT_TRUE(rest.empty());
    return ids;
}

class SenderTest : public testing::Test {
protected:
    // A client-side sender on the fixture's socket. Its qport is set before any test queues a
    // message.
    SenderTest()
        : udpSocket(io.io, udp::endpoint(loopback(), testsupport::freePort())),
          sender(&io.io, &udpSocket, SenderSide::ClientSide) {
        sender.setOwnQport(OwnQport);
    }
    // The real clock is restored first, so no later test reads a fake one. The socket is closed
    // from the I/O thread, where the sender's sends run, before that thread stops.
    ~SenderTest() override {
        Timer::setClockSource(nullptr);
        io.runOnIo([this] { udpSocket.close(); });
        io.stop();
    }

    /// Waits until every broadcast buffer was released by its sends.
    bool broadcastsReleased() { return waitUntil([] { return BroadcastBuffer::liveCount() == 0; }); }

    // Runs the sender's io_context on a thread of its own; runOnIo runs a function there and waits
    // for it.
    IoThread io;
    // Owns only the peers' sockets, which the tests use synchronously or in non-blocking mode.
    boost::asio::io_context peerIo;
    // Declared after io and before sender, so it is built before the sender is given its address
    // and destroyed after the sender.
    udp::socket udpSocket;
    MessageSender sender;
};

}  // namespace

TEST_F(SenderTest, FramesArePackedUpTo1400Bytes) {
    struct Case {
        bool withQport;
        size_t head;
    } const cases[] = {{false, 0}, {true, 4}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.withQport);
        std::list<std::string> queue;
        // 100 frames of 100 bytes each. A buffer of 1300 bytes plus a frame plus one gives 1401,
        // which is over the limit, so each buffer holds 13 frames. Seven full buffers take 91
        // frames and the eighth takes the last 9, which is 900 bytes. With the 4-byte qport, 1304
        // + 100 + 1 = 1405 also stops at 13 frames.
        for (int i = 0; i < 100; ++i) sender.appendMsgToQueue(std::string(100, 'f'), queue, 1400, c.withQport);
        ASSERT_EQ(queue.size(), 8u);
        size_t n = 0;
        for (auto const& buffer : queue) {
            EXPECT_EQ(buffer.size(), c.head + (++n < 8 ? 1300u : 900u));
            if (c.withQport) {
                EXPECT_EQ(buffer.substr(0, 4), MessageSerializer::qportToString(OwnQport));
            }
        }

        std::list<std::string> oversize;
        // A frame bigger than the limit goes alone into a buffer of its own, behind a buffer that
        // holds only the head.
        sender.appendMsgToQueue(std::string(2000, 'x'), oversize, 1400, c.withQport);
        ASSERT_EQ(oversize.size(), 2u);
        EXPECT_EQ(oversize.front().size(), c.head);
        EXPECT_EQ(oversize.back().size(), c.head + 2000);
    }
    // A buffer takes a frame while size + frame + 1 stays within the limit.
    std::list<std::string> edge;
    sender.appendMsgToQueue(std::string(1000, 'a'), edge, 1400, false);
    // 1000 + 399 + 1 = 1400 is within the limit, so the second frame joins the first, giving 1399
    // bytes.
    sender.appendMsgToQueue(std::string(399, 'b'), edge, 1400, false);
    // 1399 + 1 + 1 = 1401 is over the limit, so this one-byte frame opens a second buffer.
    sender.appendMsgToQueue(std::string(1, 'c'), edge, 1400, false);
    EXPECT_EQ(edge.size(), 2u);
    EXPECT_EQ(edge.front().size(), 1399u);
}

TEST_F(SenderTest, PerDestinationDatagramsCarryQportOnlyForNonClients) {
    UdpPeer serverPeer(peerIo), clientPeer(peerIo);
    // The server endpoint's datagrams carry the qport and the client's do not. nowhere has no UDP
    // address.
    CommEndpoint server(CommEndpointTypes::Server), client(CommEndpointTypes::Client), nowhere(CommEndpointTypes::Server);
    server.setUdpEndpoint(serverPeer.address());
    client.setUdpEndpoint(clientPeer.address());
    // Syncs the clock to 777 so the stamp written by queue() can be checked.
    Timer::sync_clock(777);
    // The second flush packs into the queues and buffers the first one left,
    // the client's and the server's mixed up: nothing of theirs may show.
    for (int flush = 0; flush < 2; ++flush) {
        SCOPED_TRACE(flush);
        // The second flush uses ids 1000 to 1029, so any frame left over from the first flush
        // would show up as an unexpected id.
        const uint64_t first = flush == 0 ? 1 : 1000;
        const uint64_t count = flush == 0 ? 100 : 30;
        for (uint64_t id = first; id < first + count; ++id) {
            auto message = update(id);
            sender.queue(message, &server);
            EXPECT_GE(message.timestamp(), 777u);  // stamped with the synced time
            auto copy = update(id);
            sender.queue(copy, &client);
            sender.queue(copy, &nowhere);  // no address: dropped at the flush
        }
        // CsUdpSent counts datagrams. Its rise after the flush must equal the datagrams both peers
        // received.
        const auto before = Logger::getInstance()->packets[LogSlot::CsUdpSent].load();
        sender.sendQueuedMessages();
        // A flushed destination's UDP queue is removed, not left empty.
        EXPECT_EQ(sender.udpQueueOf(&server), nullptr);

        struct Peer {
            UdpPeer& peer;
            size_t head;
        } peers[] = {{serverPeer, 4}, {clientPeer, 0}};
        size_t datagrams = 0;
        for (auto& p : peers) {
            SCOPED_TRACE(p.head);
            std::vector<uint64_t> ids;
            // A datagram may carry several frames, so datagrams are read until all count ids have
            // arrived.
            while (ids.size() < count) {
                auto datagram = p.peer.receive();
                ASSERT_TRUE(datagram);
                ++datagrams;
                EXPECT_LE(datagram->size(), 1400u);
                if (p.head) {
                    EXPECT_EQ(datagram->substr(0, 4), MessageSerializer::qportToString(OwnQport));
                }
                auto got = idsIn(*datagram, p.head);
                ASSERT_FALSE(got.empty());
                ids.insert(ids.end(), got.begin(), got.end());
            }
            ASSERT_EQ(ids.size(), count);
            // Ids arrive in the order they were queued, across datagram boundaries.
            for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(ids[i], first + i);
        }
        // The counter rises on the I/O thread as sends complete, so it is polled rather than read
        // once.
        EXPECT_TRUE(
            waitUntil([&] { return Logger::getInstance()->packets[LogSlot::CsUdpSent].load() - before == datagrams; }));
    }
}

TEST_F(SenderTest, BroadcastSkipsRecipientsWithoutAddressAndFreesTheBufferOnce) {
    UdpPeer one(peerIo), two(peerIo);
    // r2 has no UDP address, so it is the only recipient counted in droppedUdp.
    CommEndpoint r1(CommEndpointTypes::Client), r2(CommEndpointTypes::Watcher), r3(CommEndpointTypes::Client);
    r1.setUdpEndpoint(one.address());
    r3.setUdpEndpoint(two.address());
    auto message = update(42);
    sender.broadcast(message);
    const auto dropped = Logger::getInstance()->droppedUdp.load();
    // The sends to r1 and r3 share a BroadcastBuffer, which must be released once all of them
    // complete, as broadcastsReleased checks.
    sender.sendQueuedBroadcastMessages({&r1, &r2, &r3});
    EXPECT_EQ(Logger::getInstance()->droppedUdp.load() - dropped, 1u);
    for (UdpPeer* peer : {&one, &two}) {
        auto datagram = peer->receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(idsIn(*datagram, 0), std::vector<uint64_t>{42});  // no qport on broadcasts
    }
    EXPECT_TRUE(broadcastsReleased());
    EXPECT_TRUE(sender.udpBroadcastQueue().empty());

    // No recipients: the queued broadcasts are discarded.
    sender.broadcast(message);
    // An empty recipient list still empties the queue and leaves no buffer alive.
    sender.sendQueuedBroadcastMessages({});
    EXPECT_TRUE(sender.udpBroadcastQueue().empty());
    EXPECT_EQ(BroadcastBuffer::liveCount(), 0);
}

// A flush of several groups goes out in batches that cross buffers and
// groups: every recipient gets its own group's datagrams, all of them, in
// order, and each is counted sent once.
TEST_F(SenderTest, GroupsOfOneFlushEachGetTheirOwnDatagramsInOrder) {
    UdpPeer a1(peerIo), a2(peerIo), b(peerIo), c(peerIo);
    CommEndpoint ra1(CommEndpointTypes::Client), ra2(CommEndpointTypes::Client), rb(CommEndpointTypes::Client),
        rc(CommEndpointTypes::Client);
    ra1.setUdpEndpoint(a1.address());
    ra2.setUdpEndpoint(a2.address());
    rb.setUdpEndpoint(b.address());
    rc.setUdpEndpoint(c.address());
    struct Group {
        std::list<CommEndpoint*> recipients;
        uint64_t firstId;
        size_t datagrams;  // more than one batch for the first group
    } const groups[] = {{{&ra1, &ra2}, 1000, 50}, {{&rb}, 2000, 3}, {{&rc}, 3000, 70}};

    const auto sent = Logger::getInstance()->packets[LogSlot::CsUdpSent].load();
    // One budget spans every group of the flush. Its start is taken once, before the first group,
    // and finishBroadcast closes it after the last.
    MessageSender::BroadcastBudget budget;
    budget.start = Timer::getCurrentTime();
    for (auto const& group : groups) {
        std::list<std::string> udp, tcp;
        for (size_t k = 0; k < group.datagrams; ++k) {
            auto message = update(group.firstId + k);
            // One frame per string, so each string becomes one datagram carrying exactly one id.
            udp.push_back(MessageSerializer::serializeMessage(message));
        }
        // The call consumes the group's UDP list, as the check below shows.
        sender.sendBroadcastGroup(udp, tcp, group.recipients, budget);
        EXPECT_TRUE(udp.empty());
    }
    sender.finishBroadcast(budget);

    const std::pair<UdpPeer*, Group const*> expected[] = {
        {&a1, &groups[0]}, {&a2, &groups[0]}, {&b, &groups[1]}, {&c, &groups[2]}};
    for (auto const& [peer, group] : expected) {
        for (size_t k = 0; k < group->datagrams; ++k) {
            auto datagram = peer->receive();
            ASSERT_TRUE(datagram) << group->firstId + k;
            EXPECT_EQ(idsIn(*datagram, 0), std::vector<uint64_t>{group->firstId + k});
        }
    }
    // The first group's 50 datagrams go to two recipients: 2 × 50 + 3 + 70 = 173 sends, each
    // counted once.
    EXPECT_TRUE(waitUntil(
        [&] { return Logger::getInstance()->packets[LogSlot::CsUdpSent].load() - sent == 2 * 50 + 3 + 70; }));
    EXPECT_TRUE(broadcastsReleased());
}

TEST_F(SenderTest, ObjectDestroyBroadcastTransportFollowsObjectType) {
    Veltra::ObjectDestroy destroy;
    destroy.set_id(1);
    // The second argument selects the transport of an ObjectDestroy broadcast: 1 queues it for UDP
    // and 0 for TCP.
    sender.broadcast(destroy, 1);
    EXPECT_EQ(sender.udpBroadcastQueue().size(), 1u);
    EXPECT_TRUE(sender.tcpBroadcastQueue().empty());
    sender.broadcast(destroy, 0);
    EXPECT_EQ(sender.tcpBroadcastQueue().size(), 1u);
}

namespace {
std::atomic<int64_t> fakeNow{1'000'000};
std::atomic<int64_t> fakeStep{0};
// Returns the current fake time and then moves it on by fakeStep. With a step of 5, consecutive
// readings give 1000000, 1000005 and 1000010.
int64_t steppingClock() { return fakeNow.fetch_add(fakeStep.load()); }
}  // namespace

TEST_F(SenderTest, SlowUdpBroadcastFlushDropsTheRestWithOneNotice) {
    UdpPeer one(peerIo), two(peerIo);
    CommEndpoint r1(CommEndpointTypes::Client), r2(CommEndpointTypes::Client);
    r1.setUdpEndpoint(one.address());
    r2.setUdpEndpoint(two.address());
    struct Case {
        int64_t stepMs;       // the clock moves this much at every reading
        size_t buffersSent;   // of 4, each to both recipients
    } const cases[] = {{11, 0}, {5, 2}, {0, 4}};
    // Each case's marker is a new id, 1001 to 1003, so a marker from an earlier case cannot end
    // the count.
    uint64_t marker = 1000;
    // The expected counts: a step of 11 spends the budget before any buffer goes out, 5 lets two
    // of the four buffers go out, and 0 freezes the clock so all four do.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stepMs);
        // Stops as the first frame lands in a fourth buffer.
        for (uint64_t id = 0; sender.udpBroadcastQueue().size() < 4; ++id) {
            auto message = update(id);
            sender.broadcast(message);
        }

        const auto dropped = Logger::getInstance()->droppedUdp.load();
        fakeStep = c.stepMs;
        // From here on, every clock reading moves time by the case's step, including the readings
        // the sender takes on the I/O thread.
        Timer::setClockSource(&steppingClock);
        // The notice goes to stdout, so stdout is captured for counting.
        testing::internal::CaptureStdout();
        sender.sendQueuedBroadcastMessages({&r1, &r2});
        // The sends, the budget and the drops are the I/O thread's: wait for
        // them with the stepping clock still in place.
        io.runOnIo([] {});
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        Timer::setClockSource(nullptr);

        // Counts notices. The first search needs the full text, and later searches need only the
        // prefix.
        const size_t notices = [&] {
            size_t n = 0;
            for (size_t pos = out.find("NOTICE!!!!!!!! has just ignored alot of udp packages to the clients because we cannot handle the pressure\n");
                 pos != std::string::npos; pos = out.find("NOTICE!!!!!!!!", pos + 1)) ++n;
            return n;
        }();
        EXPECT_EQ(notices, c.buffersSent < 4 ? 1u : 0u) << out;
        // Each buffer not sent is dropped once for each of the two recipients; with a step of 5
        // that is 2 × (4 − 2) = 4.
        EXPECT_EQ(Logger::getInstance()->droppedUdp.load() - dropped, 2 * (4 - c.buffersSent));

        // Whatever was sent arrives before a marker flushed afterwards.
        auto last = update(++marker);
        // The marker is flushed with the real clock back in place. The datagrams that arrive
        // before it are the ones sent in this case.
        sender.broadcast(last);
        sender.sendQueuedBroadcastMessages({&r1, &r2});
        for (UdpPeer* peer : {&one, &two}) {
            size_t before = 0;
            for (;;) {
                auto datagram = peer->receive();
                ASSERT_TRUE(datagram);
                if (idsIn(*datagram, 0) == std::vector<uint64_t>{marker}) break;
                ++before;
            }
            EXPECT_EQ(before, c.buffersSent);
        }
    }
    EXPECT_TRUE(broadcastsReleased());
}

// The budget covers the wait for the I/O thread too: a flush that thread
// reaches only after the budget is gone is dropped and counted, not queued.
TEST_F(SenderTest, BroadcastFlushTheIoThreadReachesLateIsDroppedNotSentLate) {
    UdpPeer one(peerIo), two(peerIo);
    CommEndpoint r1(CommEndpointTypes::Client), r2(CommEndpointTypes::Client);
    r1.setUdpEndpoint(one.address());
    r2.setUdpEndpoint(two.address());
    // Two buffers to two recipients make four sends that the budget must cover.
    for (uint64_t id = 0; sender.udpBroadcastQueue().size() < 2; ++id) {
        auto message = update(id);
        sender.broadcast(message);
    }
    const auto dropped = Logger::getInstance()->droppedUdp.load();
    // A frozen clock, so time moves only by the jump below.
    fakeStep = 0;
    Timer::setClockSource(&steppingClock);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(io.io, [released] { released.wait(); });  // the I/O thread is busy
    testing::internal::CaptureStdout();
    // The flush is posted behind the blocked handler and cannot start yet.
    sender.sendQueuedBroadcastMessages({&r1, &r2});
    // The whole budget passes while the I/O thread is held.
    fakeNow += MessageSender::BroadcastBudgetMs;
    release.set_value();
    io.runOnIo([] {});
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    Timer::setClockSource(nullptr);

    EXPECT_NE(out.find("NOTICE!!!!!!!! has just ignored alot of udp packages"), std::string::npos) << out;
    // 2 buffers × 2 recipients = 4 drops.
    EXPECT_EQ(Logger::getInstance()->droppedUdp.load() - dropped, 4u);
    auto marker = update(4242);
    sender.broadcast(marker);
    sender.sendQueuedBroadcastMessages({&r1, &r2});
    // The first datagram each peer gets is the marker, so none of the dropped sends went out late.
    for (UdpPeer* peer : {&one, &two}) {
        auto datagram = peer->receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(idsIn(*datagram, 0), std::vector<uint64_t>{4242}) << "a late datagram was sent";
    }
    EXPECT_TRUE(broadcastsReleased());
}

TEST_F(SenderTest, WritesToOneConnectionNeverInterleaveAndKeepQueueOrder) {
    // A server-side sender, which writes to a TCP connection to the peer.
    MessageSender serverSide(&io.io, &udpSocket, SenderSide::ServerSide);
    tcp::acceptor acceptor(peerIo, tcp::endpoint(loopback(), testsupport::freePort()));
    auto mine = std::make_shared<tcp::socket>(io.io);
    // Opened before connecting so that the send buffer size can be set first.
    mine->open(tcp::v4());
    // Small kernel buffers, so that writes complete in parts.
    mine->set_option(tcp::socket::send_buffer_size(4096));
    mine->connect(acceptor.local_endpoint());
    tcp::socket peer(peerIo);
    acceptor.accept(peer);
    // Non-blocking, so a read with no data returns an error and the read loop below hands control
    // back to waitUntil.
    peer.non_blocking(true);

    // unconnected has no TCP socket; nothing queued or broadcast to it may reach the peer.
    CommEndpoint endpoint(CommEndpointTypes::Server), unconnected(CommEndpointTypes::Server);
    endpoint.setTcpSocket(mine);
    const auto bytesBefore = Logger::getInstance()->bytes[LogSlot::SsTcpSent].load();

    // Several flushes of broadcasts and own buffers, ~2 MB that the peer does
    // not read yet, so writes complete in parts and pile up behind each other.
    uint64_t id = 0;
    size_t total = 0;
    testing::internal::CaptureStdout();
    // In each flush the broadcasts take lower ids than the queued frames and are flushed first.
    // The ids on the stream must therefore run from 0 upward in order: 2000 frames here, plus the
    // big one.
    for (int flush = 0; flush < 10; ++flush) {
        for (int i = 0; i < 100; ++i) {
            auto message = info(id++, 1000);
            serverSide.broadcast(message);
            total += MessageSerializer::serializeMessage(message).size();
        }
        for (int i = 0; i < 100; ++i) {
            auto message = info(id++, 1000);
            serverSide.queue(message, &endpoint);
            total += MessageSerializer::serializeMessage(message).size();
        }
        auto lost = info(9999, 10);
        // Its id of 9999 lies outside 0 to 2000, so writing it would fail the order check.
        serverSide.queue(lost, &unconnected);  // no connection: never written
        serverSide.sendQueuedBroadcastMessages({&endpoint, &unconnected});
        serverSide.sendQueuedMessages();
    }
    // A frame too big for one buffer leaves an empty one in front of it.
    auto big = info(id++, 1500);
    serverSide.queue(big, &endpoint);
    total += MessageSerializer::serializeMessage(big).size();
    serverSide.sendQueuedMessages();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Empty message list\n"), std::string::npos);

    std::string received, leftovers;
    std::vector<uint64_t> ids;
    ASSERT_TRUE(waitUntil(
        [&] {
            char chunk[65536];
            boost::system::error_code ec;
            // Reads until total bytes have arrived or the socket has nothing for now. Each chunk
            // is parsed as it arrives, and leftovers carries a frame split across reads into the
            // next call.
            while (received.size() < total) {
                const size_t n = peer.read_some(boost::asio::buffer(chunk), ec);
                if (ec) break;
                received.append(chunk, n);
                for (auto const& event : MessageSerializer::deserializeMessageArray(chunk, n, &leftovers)) {
                    ids.push_back(idOf(*event));
                }
            }
            return received.size() >= total;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(leftovers.empty());
    // Every id from 0 to id − 1 must arrive in its place. An interleaved write would break a
    // frame, and a reordered write would misplace one.
    ASSERT_EQ(ids.size(), id);
    for (uint64_t i = 0; i < id; ++i) ASSERT_EQ(ids[i], i) << "out of order or interleaved";
    // The server-side TCP byte counter rises on the I/O thread, so it is polled; it must reach
    // exactly the bytes the peer received.
    EXPECT_TRUE(waitUntil([&] { return Logger::getInstance()->bytes[LogSlot::SsTcpSent].load() - bytesBefore == total; }));
    // Once every write has finished, nothing remains pending for the socket in the write queue.
    EXPECT_TRUE(waitUntil([&] { return TcpWriteQueue::getInstance()->pending(mine) == 0; }));
    EXPECT_TRUE(broadcastsReleased());
}

TEST_F(SenderTest, DeletedEndpointGetsNothing) {
    UdpPeer peer(peerIo);
    auto leaving = std::make_unique<CommEndpoint>(CommEndpointTypes::Client);
    leaving->setUdpEndpoint(peer.address());
    auto message = update(1);
    // Two messages are queued for the endpoint before it is deleted.
    sender.queue(message, leaving.get());
    Veltra::ObjectDestroy destroy;
    destroy.set_id(1);
    sender.queue(destroy, leaving.get());
    // Drops the endpoint's queues at once, so the flush below never reaches the endpoint destroyed
    // just before it.
    sender.wantToDeleteEndpoint(leaving.get());
    EXPECT_EQ(sender.udpQueueOf(leaving.get()), nullptr);
    EXPECT_EQ(sender.tcpQueueOf(leaving.get()), nullptr);
    leaving.reset();
    sender.sendQueuedMessages();

    CommEndpoint next(CommEndpointTypes::Client);
    next.setUdpEndpoint(peer.address());
    auto marker = update(2);
    sender.queue(marker, &next);
    sender.sendQueuedMessages();
    // The first datagram at the shared address is the marker, so nothing queued for the deleted
    // endpoint was sent.
    auto datagram = peer.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(idsIn(*datagram, 0), std::vector<uint64_t>{2});
}

TEST_F(SenderTest, BroadcastToAConnectionClosedMeanwhileIsDroppedQuietly) {
    // The receiver closes a connection on the I/O thread when its peer goes
    // away; the main thread learns of it a little later and may still
    // broadcast to it once. That write is skipped, not reported as an error.
    MessageSender serverSide(&io.io, &udpSocket, SenderSide::ServerSide);
    tcp::acceptor acceptor(peerIo, tcp::endpoint(loopback(), testsupport::freePort()));
    auto gone = std::make_shared<tcp::socket>(io.io);
    // Connected synchronously from the test thread, although the socket belongs to the I/O
    // thread's context.
    gone->connect(acceptor.local_endpoint());
    tcp::socket peer(peerIo);
    acceptor.accept(peer);
    io.runOnIo([&] {
        boost::system::error_code ignored;
        closeTcpSocketNow(*gone, ignored);
    });
    CommEndpoint endpoint(CommEndpointTypes::Client);
    endpoint.setTcpSocket(gone);

    testing::internal::CaptureStdout();
    auto message = info(7, 10);
    serverSide.broadcast(message);
    serverSide.sendQueuedBroadcastMessages({&endpoint});
    // The broadcast buffer is released even though its only write was skipped.
    EXPECT_TRUE(broadcastsReleased());
    io.runOnIo([] {});  // the posted writes have run
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error while broadcasting"), std::string::npos) << out;
    // Nothing for the closed socket stays behind in the write queue.
    EXPECT_EQ(TcpWriteQueue::getInstance()->pending(gone), 0u);
}
