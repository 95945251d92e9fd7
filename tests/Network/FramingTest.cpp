/*
 * Checks MessageSerializer's framing of protobuf messages. Each frame is a two-byte little-endian
 * length counting the type byte and body, then one type byte, then the serialized body. Helpers
 * build messages, whole streams and hand-made frames; feed replays a stream as successive reads
 * that share one leftovers string, which holds an incomplete tail between calls. The tests pin
 * exact bytes, decode a stream cut at every byte, confine a bad frame's loss to that frame, drop
 * the rest of the stream after a zero length field, bound the held-back bytes and refuse oversized
 * frames. Others check that EventRecycler reuses only unshared events and keeps a bounded number
 * per type.
 */
#include "Common/Network/EventRecycler.h"
#include "Common/Network/LoginTypes.h"
#include "Common/Network/MessageSerializer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// One decoded message to expect: its type and the body bytes protobuf itself produces for it.
struct Expected {
    MessageTypes::MessageType type;
    std::string body;
};

// Upper-case hex, one pair per byte separated by spaces: bytes 0x03 0x00 give "03 00", matching
// the literals below.
std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Veltra::Ping ping(uint32_t serial) {
    Veltra::Ping message;
    message.set_ping_serial_num(serial);
    return message;
}

Veltra::ObjectUpdate objectUpdate(uint64_t id) {
    Veltra::ObjectUpdate message;
    message.set_id(id);
    // The product is truncated to 32 bits: id 0x200000002 times 7 is 0xE0000000E, which gives
    // timestamp 14.
    message.set_timestamp(static_cast<uint32_t>(id * 7));
    auto* p = message.mutable_position();
    p->set_x(1.5f * id);
    p->set_y(-2.f);
    p->set_z(3.f);
    auto* o = message.mutable_orientation();
    o->set_x(0.f);
    o->set_y(0.f);
    o->set_z(0.f);
    o->set_w(1.f);
    return message;
}

// A RegionUpdate of a few hundred bytes, so its length field has two non-zero
// bytes and a cut between them matters.
Veltra::RegionUpdate bigRegionUpdate() {
    Veltra::RegionUpdate message;
    for (uint32_t i = 0; i < 8; ++i) {
        auto* region = message.add_regions();
        region->set_regionid(i);
        region->set_hostid(i % 3);
        // Both corners get the same coordinates, since only the message's size matters here.
        for (auto* corner : {region->mutable_min(), region->mutable_max()}) {
            corner->set_x(-1000.f + i);
            corner->set_y(0.f);
            corner->set_z(1000.f);
        }
        for (uint32_t n = 0; n < 4; ++n) region->add_neighbourids(n);
    }
    return message;
}

// A mixed stream and what it must decode to.
std::pair<std::string, std::vector<Expected>> mixedStream() {
    std::string stream;
    std::vector<Expected> expected;
    // Each message goes into the stream through getSerializedMsg with an explicit type, and its
    // expected body comes from the same message object.
    auto add = [&](MessageTypes::MessageType type, google::protobuf::Message const& message) {
        stream += MessageSerializer::getSerializedMsg(type, message);
        expected.push_back({type, message.SerializeAsString()});
    };
    add(MessageTypes::Ping, ping(5));
    // An id above 32 bits, so a field cut to 32 bits would show up as a mismatch.
    add(MessageTypes::ObjectUpdate, objectUpdate(0x200000002ull));
    add(MessageTypes::RegionUpdate, bigRegionUpdate());
    Veltra::Login login;
    login.set_logintype(LoginType::NearServer);
    login.set_serverid(4);
    login.set_port("21042");
    add(MessageTypes::Login, login);
    add(MessageTypes::ObjectUpdate, objectUpdate(3));
    // A Pong frame carrying a Ping message, which works because the type is given explicitly.
    add(MessageTypes::Pong, ping(300));
    return {stream, expected};
}

void expectEvents(std::vector<NetworkEventPtr> const& events, std::vector<Expected> const& expected) {
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->eventType, EventTypes::Message);
        EXPECT_EQ(events[i]->messageType, expected[i].type);
        ASSERT_NE(events[i]->message, nullptr);
        // Bodies are compared as serialized bytes, which covers every field at once.
        EXPECT_EQ(events[i]->message->SerializeAsString(), expected[i].body);
    }
}

// Feeds `stream` in the given chunk sizes, as successive reads of one connection.
std::vector<NetworkEventPtr> feed(std::string const& stream, std::vector<size_t> const& chunks, std::string& leftovers) {
    std::vector<NetworkEventPtr> events;
    size_t pos = 0;
    for (size_t chunk : chunks) {
        // A chunk may be zero bytes; leftovers carries any incomplete frame from one call into the
        // next.
        auto got = MessageSerializer::deserializeMessageArray(stream.data() + pos, chunk, &leftovers);
        events.insert(events.end(), got.begin(), got.end());
        pos += chunk;
    }
    return events;
}

// Builds a frame by hand with any type byte: a 3-byte body gives length 4, stored as 04 00. Only
// lengths up to 0xFFFF can be encoded.
std::string frameOfType(unsigned char type, std::string const& body) {
    const size_t length = body.size() + 1;
    std::string frame;
    frame += static_cast<char>(length & 0xFF);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(type);
    return frame + body;
}

// Returns everything run printed; fflush pushes buffered output into the capture before it is
// read.
std::string captured(std::function<void()> const& run) {
    testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Reuse of dispatched events: a recycled message must read exactly like a
// fresh one (no field of the previous frame survives), and nothing another
// holder keeps may be parsed into.
TEST(Framing, RecycledEventsDecodeLikeFreshOnesAndOnlyUnsharedOnesAreReused) {
    EventRecycler spares;
    auto [stream, expected] = mixedStream();
    std::string leftovers;
    std::vector<NetworkEventPtr> first;
    // This overload draws events from spares and appends them to first.
    MessageSerializer::deserializeMessageArray(stream.data(), stream.size(), &leftovers, nullptr, spares, first);
    expectEvents(first, expected);

    std::vector<google::protobuf::Message const*> firstMessages;
    for (auto const& event : first) firstMessages.push_back(event->message.get());
    // The first ObjectUpdate gets a datagram source and qport, so a reuse that kept them would
    // show.
    first[1]->setUdpEndpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 4000));
    first[1]->qport = 9;
    // This extra reference makes the event shared when it is given back.
    NetworkEventPtr kept = first[4];  // the second ObjectUpdate stays held elsewhere
    for (auto& event : first) spares.giveBack(event);
    // Every event is given back, and handBack is called before the next decode draws spares.
    spares.handBack();

    // The next stream: updates without orientation and position, and other values.
    std::string next;
    std::vector<Expected> nextExpected;
    for (uint64_t id : {7ull, 8ull}) {
        Veltra::ObjectUpdate bare;
        bare.set_id(id);
        bare.set_timestamp(11);
        // serializeMessage takes the type from the message itself, unlike getSerializedMsg.
        next += MessageSerializer::serializeMessage(bare);
        nextExpected.push_back({MessageTypes::ObjectUpdate, bare.SerializeAsString()});
    }
    next += MessageSerializer::serializeMessage(ping(6));
    nextExpected.push_back({MessageTypes::Ping, ping(6).SerializeAsString()});
    std::vector<NetworkEventPtr> second;
    MessageSerializer::deserializeMessageArray(next.data(), next.size(), &leftovers, nullptr, spares, second);
    expectEvents(second, nextExpected);

    auto* update = static_cast<Veltra::ObjectUpdate const*>(second[0]->message.get());
    // The first bare update lands in the message of the earlier stream's first ObjectUpdate (index
    // 1), not the held one at index 4.
    EXPECT_EQ(update, firstMessages[1]) << "the dispatched update was parsed into again";
    EXPECT_FALSE(update->has_position()) << "a field of the previous frame survived";
    EXPECT_FALSE(update->has_orientation());
    EXPECT_EQ(second[0]->getUdpEndpoint(), nullptr) << "the previous datagram's source survived";
    EXPECT_EQ(second[0]->qport, 0u);
    EXPECT_EQ(second[2]->message.get(), firstMessages[0]) << "the ping reuses the dispatched ping";
    for (auto const& event : second) EXPECT_NE(event->message.get(), firstMessages[4]) << "a held event was reused";
    // The held one still reads as it came.
    EXPECT_EQ(kept->message->SerializeAsString(), expected[4].body);
}

TEST(Framing, RecyclerKeepsABoundedNumberOfSparesPerType) {
    EventRecycler spares;
    const std::string frame = MessageSerializer::serializeMessage(objectUpdate(5));
    std::string stream;
    // Three times the cap of identical frames, so more events come back than may be kept.
    for (size_t i = 0; i < 3 * EventRecycler::MaxSparesPerType; ++i) stream += frame;
    std::string leftovers;
    std::vector<NetworkEventPtr> burst;
    MessageSerializer::deserializeMessageArray(stream.data(), stream.size(), &leftovers, nullptr, spares, burst);
    ASSERT_EQ(burst.size(), 3 * EventRecycler::MaxSparesPerType);
    for (auto& event : burst) spares.giveBack(event);
    spares.handBack();
    // Taking one leaves MaxSparesPerType - 1, so exactly MaxSparesPerType of the burst were kept.
    NetworkEventPtr one = spares.take(MessageTypes::ObjectUpdate);
    ASSERT_NE(one->message, nullptr) << "a spare was handed out";
    EXPECT_EQ(spares.sparesHeld(), EventRecycler::MaxSparesPerType - 1);
    // A type without spares gets a new, empty event.
    EXPECT_EQ(spares.take(MessageTypes::Login)->message, nullptr);
}

}  // namespace

TEST(Framing, PingFramesAreByteExact) {
    // ping(5) gives length 3 (type byte plus two body bytes), type 0x39 and body 08 05; ping(300)
    // needs the varint AC 02, so its length is 4. The qport takes four bytes, least significant
    // first.
    EXPECT_EQ(hex(MessageSerializer::serializeMessage(ping(5))), "03 00 39 08 05");
    EXPECT_EQ(hex(MessageSerializer::serializeMessage(ping(300))), "04 00 39 08 AC 02");
    EXPECT_EQ(hex(MessageSerializer::qportToString(0x00020003)), "03 00 02 00");
    EXPECT_EQ(MessageSerializer::qportFromBytes(MessageSerializer::qportToString(0xDEADBEEF).data()), 0xDEADBEEF);
}

// Some types, Ping and Pong among them, have no name and read as "Unknown Message Type", as does a
// value outside the enum.
TEST(Framing, TypeNamesForDiagnostics) {
    EXPECT_EQ(getMessageTypeString(MessageTypes::Logout), "Logout");
    EXPECT_EQ(getMessageTypeString(MessageTypes::TransferControl), "TransferControl");
    EXPECT_EQ(getMessageTypeString(MessageTypes::RegionUpdate), "RegionUpdate");
    EXPECT_EQ(getMessageTypeString(MessageTypes::ServerStatus), "ServerStatus");
    for (auto type : {MessageTypes::CoordinatorWelcome, MessageTypes::TransferPlayerTo, MessageTypes::Ping,
                      MessageTypes::Pong, static_cast<MessageTypes::MessageType>(0x40)}) {
        EXPECT_EQ(getMessageTypeString(type), "Unknown Message Type");
    }
    EXPECT_EQ(getEventTypeString(EventTypes::ClosedConnection), "ClosedConnection");
    EXPECT_EQ(getEventTypeString(static_cast<EventTypes::EventTypes>(9)), "Unknown Event Type");
}

TEST(Framing, StreamCutAtAnyByteYieldsTheSameMessages) {
    auto [stream, expected] = mixedStream();
    // The stream is long enough that the RegionUpdate's two-byte length field falls within the
    // range of cuts.
    ASSERT_GT(stream.size(), 300u);
    // Cuts run from 0 to the full size inclusive, so either of the two reads may be empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string leftovers;
        auto events = feed(stream, {cut, stream.size() - cut}, leftovers);
        expectEvents(events, expected);
        EXPECT_TRUE(leftovers.empty());
    }
    std::string leftovers;
    // Then one byte per read, the finest possible split.
    expectEvents(feed(stream, std::vector<size_t>(stream.size(), 1), leftovers), expected);
    EXPECT_TRUE(leftovers.empty());

    // A fixed seed lets a failing split be replayed.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> chunks;
        for (size_t left = stream.size(); left > 0;) {
            // Chunks of 0 to 40 bytes, capped at what is left, so zero-length reads are part of
            // the mix.
            size_t chunk = std::min<size_t>(left, std::uniform_int_distribution<size_t>(0, 40)(rng));
            chunks.push_back(chunk);
            left -= chunk;
        }
        std::string tail;
        expectEvents(feed(stream, chunks, tail), expected);
        EXPECT_TRUE(tail.empty());
    }
}

TEST(Framing, IncompleteTailsAreKept) {
    const std::string frame = MessageSerializer::serializeMessage(ping(300));
    std::string leftovers;
    // One byte is not even a whole length field, so nothing decodes, the byte is kept and
    // messageIsLongEnough reports 0.
    EXPECT_TRUE(MessageSerializer::deserializeMessageArray(frame.data(), 1, &leftovers).empty());
    EXPECT_EQ(leftovers, frame.substr(0, 1));
    EXPECT_EQ(MessageSerializer::messageIsLongEnough(leftovers), 0);

    leftovers.clear();
    // Two whole frames plus the third frame's length field and type byte.
    const std::string twoAndAHalf = frame + frame + frame.substr(0, 3);
    auto events = MessageSerializer::deserializeMessageArray(twoAndAHalf.data(), twoAndAHalf.size(), &leftovers);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(leftovers, frame.substr(0, 3));
    // The remaining bytes join the three held ones to finish the frame.
    events = MessageSerializer::deserializeMessageArray(frame.data() + 3, frame.size() - 3, &leftovers);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<Veltra::Ping&>(*events.front()->message).ping_serial_num(), 300u);
    EXPECT_TRUE(leftovers.empty());
}

// Each bad frame sits between two good ones. Decoding must yield both good pings, skip exactly the
// bad frame and leave nothing held back.
TEST(Framing, BadFrameCostsExactlyThatFrame) {
    const std::string good = MessageSerializer::serializeMessage(ping(77));
    struct Case {
        char const* name;
        std::string bad;
        char const* diagnostic;
    };
    // The garbage-body diagnostic names "Unknown Message Type" because Ping has no name. The last
    // case has length 301, so both length bytes are non-zero.
    const Case cases[] = {
        {"unknown type", frameOfType(0x40, "\x08\x01"), "Unknown message type received (type byte: 0x40) info leftovers:0"},
        {"garbage body", frameOfType(MessageTypes::Ping, "\xFF\xFF\xFF"), "Error in parseing message Unknown Message Type with length 3 "},
        {"required field missing", frameOfType(MessageTypes::ObjectDestroy, ""), "Error in parseing message ObjectDestroy with length 0 leftovers:0 total length:"},
        {"type byte only, long body", frameOfType(MessageTypes::Login, std::string(300, '\x07')), "Error in parseing message Login with length 300"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = good + c.bad + good;
        std::string leftovers;
        std::list<NetworkEventPtr> events;
        const std::string out = captured([&] {
            events = MessageSerializer::deserializeMessageArray(stream.data(), stream.size(), &leftovers);
        });
        EXPECT_EQ(events.size(), 2u);
        EXPECT_TRUE(leftovers.empty());
        EXPECT_NE(out.find(c.diagnostic), std::string::npos) << out;
        EXPECT_NE(out.find("Error in deserializing of message\n"), std::string::npos) << out;
    }
}

TEST(Framing, MissingRequiredFieldIsReportedOnSendAndDroppedOnReceive) {
    Veltra::ObjectDestroy empty;
    std::string frame;
    std::string out = captured([&] { frame = MessageSerializer::serializeMessage(empty); });
    // The frame is still produced: length 1, type byte 0x2E and an empty body.
    EXPECT_NE(out.find("Error in serilazing message ObjectDestroy, fields: id,\n"), std::string::npos) << out;
    EXPECT_EQ(hex(frame), "01 00 2E");

    Veltra::TransferControl nested;
    nested.set_id(9);
    nested.mutable_data()->mutable_position()->set_x(1.f);
    out = captured([&] { frame = MessageSerializer::serializeMessage(nested); });
    EXPECT_NE(out.find("Error in serilazing message TransferControl, fields: "), std::string::npos) << out;
    // Missing fields of nested messages are listed by their dotted path.
    for (char const* path : {"data.velocity,", "data.position.y,", "data.position.z,"}) {
        EXPECT_NE(out.find(path), std::string::npos) << path;
    }

    std::string leftovers;
    // The same frame fails to parse on receive and yields no event.
    out = captured([&] { EXPECT_TRUE(MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers).empty()); });
    EXPECT_NE(out.find("Error in parseing message TransferControl"), std::string::npos) << out;
    EXPECT_NE(out.find("Error in deserializing of message\n"), std::string::npos) << out;
}

TEST(Framing, ZeroLengthFieldReportsLostFramingAndDropsTheRest) {
    const std::string good = MessageSerializer::serializeMessage(ping(1));
    // Before the bad frame and split across reads, so the held-back path is used too.
    const std::string stream = good + std::string("\x00\x00", 2) + good + good;
    // Cut 0 puts everything in the second call, good.size() ends the first read just before the
    // zero length, and good.size() + 1 splits that field.
    for (size_t cut : {size_t{0}, good.size(), good.size() + 1}) {
        SCOPED_TRACE(cut);
        std::string leftovers;
        DeframeResult first, second;
        std::list<NetworkEventPtr> events;
        const std::string out = captured([&] {
            events = MessageSerializer::deserializeMessageArray(stream.data(), cut, &leftovers, &first);
            auto more = MessageSerializer::deserializeMessageArray(stream.data() + cut, stream.size() - cut, &leftovers, &second);
            events.splice(events.end(), more);
        });
        // A zero length cannot cover even the type byte, so only the first ping survives, and the
        // two pings after it are dropped along with the bad frame.
        EXPECT_EQ(events.size(), 1u);
        // Either call may be the one that detects it, depending on the cut.
        EXPECT_TRUE(first.framingLost || second.framingLost);
        EXPECT_TRUE(leftovers.empty());
        EXPECT_NE(out.find("framing lost"), std::string::npos) << out;
    }
}

TEST(Framing, HeldBackBytesStayBelowOneWholeFrame) {
    // A peer announcing the largest frame and trickling it in 2048-byte reads.
    Veltra::Login login;
    login.set_logintype(LoginType::NewUser);
    login.set_name(std::string(MaxFrameLength - 7, 'n'));  // 7: type byte, two tags, 1 + 3 varint bytes
    const std::string frame = MessageSerializer::serializeMessage(login);
    // The frame is two bytes longer than its length value, so MaxFrameBytes equals MaxFrameLength
    // + 2.
    ASSERT_EQ(frame.size(), MaxFrameBytes);
    EXPECT_EQ(MessageSerializer::messageIsLongEnough(frame), MaxFrameLength);

    std::string leftovers;
    size_t events = 0;
    // 2048-byte reads, with the last one shorter.
    for (size_t pos = 0; pos < frame.size(); pos += 2048) {
        const size_t chunk = std::min<size_t>(2048, frame.size() - pos);
        events += MessageSerializer::deserializeMessageArray(frame.data() + pos, chunk, &leftovers).size();
        // The held-back bytes never reach a whole frame's size, even midway through the largest
        // frame.
        EXPECT_LT(leftovers.size(), MaxFrameBytes);
    }
    EXPECT_EQ(events, 1u);
    EXPECT_TRUE(leftovers.empty());

    // One byte more would wrap the length field: refused instead of sent corrupt.
    login.set_name(std::string(MaxFrameLength - 7 + 1, 'n'));
    std::string tooLong;
    const std::string out = captured([&] { tooLong = MessageSerializer::serializeMessage(login); });
    // A refused message yields an empty string.
    EXPECT_TRUE(tooLong.empty());
    EXPECT_NE(out.find("too long to frame"), std::string::npos) << out;
}
