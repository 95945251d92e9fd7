/*
 * Tests an AbstractPacketReceiver against real loopback sockets: TCP framing, ordering and
 * closing, the per-connection flood bound, datagram qport and size handling, ping and pong, the
 * UDP ring and errors thrown by handlers. The fixture starts the receiver when it is built. Each
 * test writes from a client socket and then calls dispatch repeatedly, which hands over whatever
 * the receiver has queued. Events reach the RecordingDispatcher only on those calls, so the tests
 * poll with waitUntil instead of expecting results at once.
 */
#include "Common/Network/AbstractPacketReceiver.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace nettest;

namespace {

// Captures the pong serials the base class passes to pongReceived. The mutex lets the test read
// the list while the receiver may still be appending to it.
class TestReceiver : public AbstractPacketReceiver {
public:
    using AbstractPacketReceiver::AbstractPacketReceiver;
    // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
    std::vector<uint32_t> pongs() {
        std::lock_guard<std::mutex> lock(mutex);
        return pongSerials;
    }

protected:
    // The client-side test shows a pong arriving here instead of at the dispatcher.
    void pongReceived(uint32_t serial) override {
        std::lock_guard<std::mutex> lock(mutex);
        pongSerials.push_back(serial);
    }

private:
    std::mutex mutex;
    std::vector<uint32_t> pongSerials;
};

// The head choice decides whether each datagram must start with a qport. Qport is the server-side
// default; ClientSideReceiverTest switches it to None.
class ReceiverTest : public testing::Test, protected LoopbackReceiver<TestReceiver> {
protected:
    explicit ReceiverTest(AbstractPacketReceiver::DatagramHead head = AbstractPacketReceiver::DatagramHead::Qport)
        : LoopbackReceiver(head) {
        // Started in the constructor, so every test's writes are read as soon as they are sent.
        receiver.start();
    }

    /// Dispatches until `count` events arrived or the deadline passed.
    bool dispatchUntil(size_t count) {
        // Each poll moves the queued events into the recorder. The count is cumulative, because
        // events is never cleared. Returns false if the waitUntil deadline passes first.
        return waitUntil([&] {
            receiver.dispatch(&dispatcher);
            return dispatcher.events.size() >= count;
        });
    }

    // Binds port 0 to get an ephemeral local port and connects to the receiver, so send and
    // receive need no endpoint. Replies land on this socket, and its local_endpoint is the source
    // the receiver should record.
    udp::socket clientUdp() {
        udp::socket socket(clientIo, udp::endpoint(loopback(), 0));
        socket.connect(udp::endpoint(loopback(), port));
        return socket;
    }

    // Collects every dispatched event in arrival order; the tests index it directly.
    RecordingDispatcher dispatcher;
};

class ClientSideReceiverTest : public ReceiverTest {
protected:
    ClientSideReceiverTest() : ReceiverTest(AbstractPacketReceiver::DatagramHead::None) {}
};

// Concatenates destroy frames for ids first to first+count-1. For example, (4, 3) yields frames
// for 4, 5 and 6. The 2400-byte check in the 2048-byte datagram test shows these frames are 6
// bytes each for ids 1000 to 1399.
std::string destroyStream(uint64_t first, uint64_t count) {
    std::string stream;
    for (uint64_t id = first; id < first + count; ++id) stream += MessageSerializer::serializeMessage(destroy(id));
    return stream;
}

}  // namespace

// Single-byte writes make the receiver join frames from many tiny reads, including one frame
// longer than 256 bytes.
TEST_F(ReceiverTest, TcpStreamWrittenByteByByteArrivesWholeAndInOrder) {
    auto [client, accepted] = connect();
    Veltra::RegionUpdate big;
    for (uint32_t i = 0; i < 40; ++i) {  // > 256 bytes
        auto* host = big.add_hosts();
        host->set_serverid(i);
        host->set_host(std::string(20, 'h'));
        host->set_port("21042");
    }
    std::string stream = destroyStream(1, 3) + MessageSerializer::serializeMessage(big) + destroyStream(4, 3);
    for (char byte : stream) boost::asio::write(*client, boost::asio::buffer(&byte, 1));
    // 3 destroys + 1 region update + 3 destroys = 7 events. The region update must sit at index 3.
    ASSERT_TRUE(dispatchUntil(7));
    ASSERT_EQ(dispatcher.events.size(), 7u);
    std::vector<uint64_t> ids;
    for (auto const& event : dispatcher.events) {
        // TCP events carry the accepted socket and never a UDP endpoint.
        EXPECT_EQ(event->getTcpSocket(), accepted);
        EXPECT_EQ(event->getUdpEndpoint(), nullptr);
        if (event->messageType == MessageTypes::ObjectDestroy) ids.push_back(destroyedId(*event));
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(dispatcher.events[3]->messageType, MessageTypes::RegionUpdate);
}

TEST_F(ReceiverTest, FrameSplitAcrossReadsYieldsOneEventOnceCompleted) {
    auto [client, accepted] = connect();
    const std::string stream = destroyStream(10, 2);
    // For two frames of n bytes each, cut = n + 2. The first read therefore holds one whole frame
    // and two bytes of the next.
    const size_t cut = stream.size() / 2 + 2;  // inside the second frame
    boost::asio::write(*client, boost::asio::buffer(stream.data(), cut));
    ASSERT_TRUE(dispatchUntil(1));
    // The half frame is held back, not delivered and not lost.
    receiver.dispatch(&dispatcher);
    // Exactly one event after the extra dispatch shows that the partial frame was not emitted
    // early.
    EXPECT_EQ(dispatcher.events.size(), 1u);
    // Sending the remainder completes the held-back frame, which must then decode as id 11.
    boost::asio::write(*client, boost::asio::buffer(stream.data() + cut, stream.size() - cut));
    ASSERT_TRUE(dispatchUntil(2));
    EXPECT_EQ(destroyedId(*dispatcher.events[1]), 11u);
}

// A single large write is read in 2048-byte chunks. Frames that straddle chunk boundaries must be
// rejoined with none lost or reordered.
TEST_F(ReceiverTest, LargeWritesAreCutInto2048ByteReadsWithoutLoss) {
    auto [client, accepted] = connect();
    const std::string stream = destroyStream(1, 2000);  // ~26 KB in one write
    boost::asio::write(*client, boost::asio::buffer(stream));
    ASSERT_TRUE(dispatchUntil(2000));
    for (uint64_t i = 0; i < 2000; ++i) ASSERT_EQ(destroyedId(*dispatcher.events[i]), i + 1);
}

TEST_F(ReceiverTest, ClosedConnectionSeenOnceAfterItsMessages) {
    auto [client, accepted] = connect();
    // Fifty whole frames followed by the first 4 bytes of a 51st. The truncated frame is never
    // delivered.
    const std::string stream = destroyStream(1, 50) + destroyStream(51, 1).substr(0, 4);  // ends mid-frame
    boost::asio::write(*client, boost::asio::buffer(stream));
    client->close();
    // 51 = the 50 messages plus the close event.
    ASSERT_TRUE(dispatchUntil(51));
    // Give a duplicate close the chance to show up before judging.
    auto [other, otherAccepted] = connect();
    // A second connection's message adds one more event, giving any late duplicate close time to
    // arrive.
    boost::asio::write(*other, boost::asio::buffer(destroyStream(99, 1)));
    ASSERT_TRUE(dispatchUntil(52));

    size_t closed = 0;
    for (size_t i = 0; i < dispatcher.events.size(); ++i) {
        auto const& event = dispatcher.events[i];
        if (event->getTcpSocket() != accepted) continue;
        if (event->eventType == EventTypes::ClosedConnection) {
            ++closed;
            // The close must come right after the 50 messages, at index 50.
            EXPECT_EQ(i, 50u) << "closed before its messages were dispatched";
        }
    }
    EXPECT_EQ(closed, 1u);
    // The receiver also closed its own end of the connection.
    EXPECT_FALSE(accepted->is_open());
}

// Calling deleteTcpSocket on an endpoint that holds the accepted socket must produce exactly a
// ClosedConnection event. The client must then see EOF or a reset.
TEST_F(ReceiverTest, DeletingTheEndpointSocketClosesOnceFromTheMainThread) {
    auto [client, accepted] = connect();
    CommEndpoint endpoint(CommEndpointTypes::Client);
    endpoint.setTcpSocket(accepted);
    endpoint.deleteTcpSocket();
    ASSERT_TRUE(dispatchUntil(1));
    EXPECT_EQ(dispatcher.events[0]->eventType, EventTypes::ClosedConnection);
    char byte;
    boost::system::error_code ec;
    client->read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST_F(ReceiverTest, ZeroLengthFrameClosesThatConnectionOnly) {
    auto [client, accepted] = connect();
    auto [other, otherAccepted] = connect();
    // Two zero bytes sit between valid frames, so the second destroy frame is never reached.
    const std::string stream = destroyStream(1, 1) + std::string(2, '\0') + destroyStream(2, 1);
    // Capture starts before the write, because the log lines are printed while the receiver is
    // reading.
    testing::internal::CaptureStdout();
    boost::asio::write(*client, boost::asio::buffer(stream));
    const bool arrived = dispatchUntil(2);
    // Flushing stdout before collecting the capture keeps buffered log text from being missed.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(destroyedId(*dispatcher.events[0]), 1u);
    EXPECT_EQ(dispatcher.events[1]->eventType, EventTypes::ClosedConnection);
    EXPECT_NE(out.find("framing lost"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP Error: "), std::string::npos) << out;

    char byte;
    boost::system::error_code ec;
    client->read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection should be closed";

    // The other connection keeps working after its neighbour is dropped.
    boost::asio::write(*other, boost::asio::buffer(destroyStream(7, 1)));
    ASSERT_TRUE(dispatchUntil(3));
    EXPECT_EQ(destroyedId(*dispatcher.events[2]), 7u);
}

TEST_F(ReceiverTest, ConnectionFloodingTheQueueIsClosed) {
    auto [client, accepted] = connect();
    // Sending 2000 pings beyond the bound with no dispatch in between lets the per-connection
    // queue cross it.
    const size_t cap = AbstractPacketReceiver::MaxQueuedEventsPerConnection;
    std::string flood;
    for (size_t i = 0; i < cap + 2000; ++i) flood += MessageSerializer::serializeMessage(ping(5));
    boost::system::error_code ec;
    testing::internal::CaptureStdout();
    // The error_code overload keeps the write from throwing when the receiver hangs up mid-write.
    boost::asio::write(*client, boost::asio::buffer(flood), ec);  // may fail once we close
    // No tick runs meanwhile: the queue only grows until the receiver hangs up.
    client->non_blocking(true);
    const bool hungUp = waitUntil([&] {
        char byte;
        boost::system::error_code readError;
        client->read_some(boost::asio::buffer(&byte, 1), readError);
        // would_block only means no data yet. Any other error, such as EOF or a reset, means the
        // receiver closed the socket.
        return readError && readError != boost::asio::error::would_block;
    });
    // The close event is queued just after the socket closes.
    const bool closeSeen = waitUntil([&] {
        receiver.dispatch(&dispatcher);
        // Polls until the last dispatched event is the close, so every message before it has also
        // been handed over.
        return !dispatcher.events.empty() && dispatcher.events.back()->eventType == EventTypes::ClosedConnection;
    });
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hungUp);
    ASSERT_TRUE(closeSeen);
    EXPECT_NE(out.find("since the last tick, closing it"), std::string::npos);
    // The read that crossed the bound is still delivered, nothing after it.
    const size_t messages = dispatcher.events.size() - 1;
    EXPECT_GT(messages, cap);
    // The upper bound holds because one read of ReadBufferBytes bytes cannot contain more frames
    // than it has bytes.
    EXPECT_LE(messages, cap + AbstractPacketReceiver::ReadBufferBytes);
}

TEST_F(ReceiverTest, SteadyTrafficDrainedEveryTickIsNeverCut) {
    auto [client, accepted] = connect();
    // Half the bound per tick, drained fully each tick, never lets a connection's queue reach the
    // bound.
    const size_t perTick = AbstractPacketReceiver::MaxQueuedEventsPerConnection / 2;
    std::string burst;
    for (size_t i = 0; i < perTick; ++i) burst += MessageSerializer::serializeMessage(ping(5));
    for (int tick = 1; tick <= 3; ++tick) {
        boost::asio::write(*client, boost::asio::buffer(burst));
        // The target grows with each tick, since the recorder keeps earlier events.
        ASSERT_TRUE(dispatchUntil(perTick * tick));
    }
    // No ClosedConnection appears, and pings over TCP are queued as ordinary messages.
    for (auto const& event : dispatcher.events) ASSERT_EQ(event->eventType, EventTypes::Message);
}

TEST_F(ReceiverTest, DatagramQportAndSourceAreAttached) {
    udp::socket client = clientUdp();
    // The 4-byte qport prefix is followed by two frames. Both resulting events must carry that
    // qport.
    const std::string datagram = MessageSerializer::qportToString(0x00030007) + destroyStream(5, 2);
    client.send(boost::asio::buffer(datagram));
    ASSERT_TRUE(dispatchUntil(2));
    for (auto const& event : dispatcher.events) {
        EXPECT_EQ(event->qport, 0x00030007u);
        ASSERT_NE(event->getUdpEndpoint(), nullptr);
        // The source recorded for the event is the client's own bound endpoint.
        EXPECT_EQ(*event->getUdpEndpoint(), client.local_endpoint());
        EXPECT_EQ(event->getTcpSocket(), nullptr);
    }
    EXPECT_EQ(destroyedId(*dispatcher.events[1]), 6u);
}

TEST_F(ReceiverTest, ShortOrTruncatedDatagramsAreDroppedAndReceivingGoesOn) {
    udp::socket client = clientUdp();
    testing::internal::CaptureStdout();
    // Datagram one is too short to hold a qport and is dropped with a log line.
    client.send(boost::asio::buffer(std::string("\x01\x02\x03", 3)));  // shorter than a qport
    const std::string frame = destroyStream(8, 1);
    // Datagram two holds a whole frame for id 8, then 3 stray bytes. The frame is delivered and
    // the 3 bytes are reported as leftovers.
    client.send(boost::asio::buffer(MessageSerializer::qportToString(1) + frame + frame.substr(0, 3)));
    // Datagram three shows that receiving continues after both faults.
    client.send(boost::asio::buffer(MessageSerializer::qportToString(1) + destroyStream(9, 1)));
    const bool arrived = dispatchUntil(2);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(destroyedId(*dispatcher.events[0]), 8u);
    EXPECT_EQ(destroyedId(*dispatcher.events[1]), 9u);
    EXPECT_NE(out.find("shorter than its qport"), std::string::npos) << out;
    EXPECT_NE(out.find("Error has leftovers after UDP 3 of "), std::string::npos) << out;
}

TEST_F(ReceiverTest, DatagramBeyond2048BytesIsReadOnlyThatFar) {
    udp::socket client = clientUdp();
    // 400 frames of 6 bytes after the qport: 340 fit whole in the 2044 frame
    // bytes a read sees, the 341st is cut after 4 bytes.
    const std::string frames = destroyStream(1000, 400);
    ASSERT_EQ(frames.size(), 2400u);
    testing::internal::CaptureStdout();
    client.send(boost::asio::buffer(MessageSerializer::qportToString(1) + frames));
    // A follow-up datagram checks that the oversized one did not stall reception.
    client.send(boost::asio::buffer(MessageSerializer::qportToString(1) + destroyStream(5, 1)));
    // 340 whole frames from the first datagram plus 1 from the second = 341.
    const bool arrived = dispatchUntil(341);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    ASSERT_EQ(dispatcher.events.size(), 341u);
    for (uint64_t i = 0; i < 340; ++i) ASSERT_EQ(destroyedId(*dispatcher.events[i]), 1000 + i);
    EXPECT_EQ(destroyedId(*dispatcher.events[340]), 5u);
    // 2048 read bytes minus the 4-byte qport = 2044 frame bytes. Of these, 4 are the cut 341st
    // frame.
    EXPECT_NE(out.find("Error has leftovers after UDP 4 of 2044 - "), std::string::npos) << out;
}

TEST_F(ReceiverTest, PingIsAnsweredWithPongWithoutQportAndNotQueued) {
    udp::socket client = clientUdp();
    // The ping goes in with qport 0x10001. The reply is compared byte for byte with a bare
    // serialized Pong, so no qport may precede it.
    client.send(boost::asio::buffer(MessageSerializer::qportToString(0x10001) + MessageSerializer::serializeMessage(ping(300))));
    char reply[64];
    // Blocks until the receiver answers directly on the socket.
    const size_t n = client.receive(boost::asio::buffer(reply));
    Veltra::Pong pong;
    pong.set_ping_serial_num(300);
    EXPECT_EQ(std::string(reply, n), MessageSerializer::serializeMessage(pong));

    // A later message gets through; the ping never reached the dispatcher.
    client.send(boost::asio::buffer(MessageSerializer::qportToString(0x10001) + destroyStream(3, 1)));
    // One event, an ObjectDestroy, confirms that the ping was consumed and never queued.
    ASSERT_TRUE(dispatchUntil(1));
    ASSERT_EQ(dispatcher.events.size(), 1u);
    EXPECT_EQ(dispatcher.events[0]->messageType, MessageTypes::ObjectDestroy);
}

TEST_F(ClientSideReceiverTest, PongGoesToLatencyMeasurementNotDispatcher) {
    udp::socket client = clientUdp();
    Veltra::Pong pong;
    pong.set_ping_serial_num(42);
    // No qport on this side: the whole datagram is frames.
    client.send(boost::asio::buffer(MessageSerializer::serializeMessage(pong) + destroyStream(4, 1)));
    ASSERT_TRUE(dispatchUntil(1));
    EXPECT_EQ(dispatcher.events.size(), 1u);
    // With no qport head, events keep qport 0.
    EXPECT_EQ(dispatcher.events[0]->qport, 0u);
    // The pong was handled before the message behind it in the same datagram.
    EXPECT_EQ(receiver.pongs(), std::vector<uint32_t>{42});
}

// The events are pushed straight into the UDP queue, with qport numbering their order.
TEST_F(ReceiverTest, UdpRingKeepsTheNewest50000) {
    const size_t total = AbstractPacketReceiver::UdpQueueCapacity + 1;
    for (size_t i = 0; i < total; ++i) {
        auto event = std::make_shared<NetworkEvent>();
        event->qport = static_cast<uint32_t>(i);
        receiver.addUDPNetworkEvent(event);
    }
    receiver.getUDPPackets(&dispatcher);
    ASSERT_EQ(dispatcher.events.size(), AbstractPacketReceiver::UdpQueueCapacity);
    // One event over capacity evicts the oldest, qport 0. That leaves qports 1 through total-1.
    EXPECT_EQ(dispatcher.events.front()->qport, 1u);
    EXPECT_EQ(dispatcher.events.back()->qport, total - 1);
    // A second drain must add nothing, proving the first one emptied the queue.
    receiver.getUDPPackets(&dispatcher);
    EXPECT_EQ(dispatcher.events.size(), AbstractPacketReceiver::UdpQueueCapacity) << "queue not emptied";
}

// Events with qport 1 and qport 2 throw two different kinds of exception. Dispatch must log each
// one and still deliver events 0 and 3 in order.
TEST_F(ReceiverTest, ThrowingHandlerIsReportedAndTheRestDispatched) {
    struct Throwing {
        bool dispatchEvent(NetworkEventPtr event) {
            if (event->qport == 1) throw boost::system::error_code(boost::asio::error::connection_reset);
            if (event->qport == 2) throw std::runtime_error("boom");
            seen.push_back(event->qport);
            return true;
        }
        std::vector<uint32_t> seen;
    } throwing;
    for (uint32_t q : {0u, 1u, 2u, 3u}) {
        auto event = std::make_shared<NetworkEvent>();
        event->qport = q;
        event->messageType = MessageTypes::ObjectUpdate;
        receiver.addTCPNetworkEvent(event);
    }
    testing::internal::CaptureStdout();
    receiver.dispatch(&throwing);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(throwing.seen, (std::vector<uint32_t>{0, 3}));
    // The report line names the event type and message type of the event that threw.
    EXPECT_NE(out.find("Error in dispatch messages et:0 mt:45 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Message: "), std::string::npos) << out;
}
