// The wire schema as peers expect it: field numbers, labels and types, and a
// round trip of every sendable message with every field set.
#include "Common/Network/MessageSerializer.h"

#include "Object.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <map>
#include <set>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// One row per field the protocol defines. Each row holds the message name without its package, the
// field name, its wire number and its label letter. The type is spelled as
// FieldDescriptor::type_name() spells it, so every sub-message reads "message" and every enum
// reads "enum", whatever its own type is.
struct FieldRow {
    char const* message;
    char const* field;
    int number;
    char label;  // r = required, o = optional, p = repeated
    char const* type;
};

// Written from the protocol tables, not from Object.proto.
const FieldRow kWireFields[] = {
    {"Position", "x", 1, 'r', "float"}, {"Position", "y", 2, 'r', "float"}, {"Position", "z", 3, 'r', "float"},
    {"Orientation", "x", 1, 'r', "float"}, {"Orientation", "y", 2, 'r', "float"},
    {"Orientation", "z", 3, 'r', "float"}, {"Orientation", "w", 4, 'r', "float"},
    {"PlayerData", "health", 1, 'r', "float"}, {"PlayerData", "blueTeam", 2, 'o', "bool"},
    {"PlayerData", "name", 3, 'o', "string"}, {"PlayerData", "score", 4, 'o', "int32"},
    {"PlayerData", "redTeamScore", 5, 'o', "int32"}, {"PlayerData", "blueTeamScore", 6, 'o', "int32"},
    {"ServerObjectData", "position", 1, 'r', "message"}, {"ServerObjectData", "velocity", 2, 'r', "message"},
    {"ProjectileData", "velocity", 1, 'r', "message"}, {"ProjectileData", "blueTeam", 2, 'r', "bool"},
    {"ProjectileData", "shooterId", 3, 'r', "uint64"},
    {"ObjectInfo", "id", 1, 'r', "uint64"}, {"ObjectInfo", "objectType", 2, 'r', "uint32"},
    {"ObjectInfo", "timestamp", 3, 'r', "uint32"}, {"ObjectInfo", "position", 4, 'r', "message"},
    {"ObjectInfo", "orientation", 5, 'r', "message"}, {"ObjectInfo", "playerdata", 6, 'o', "message"},
    {"ObjectInfo", "projectiledata", 7, 'o', "message"},
    {"ObjectUpdate", "id", 1, 'r', "uint64"}, {"ObjectUpdate", "timestamp", 2, 'r', "uint32"},
    {"ObjectUpdate", "position", 3, 'o', "message"}, {"ObjectUpdate", "orientation", 4, 'o', "message"},
    {"ObjectUpdate", "latency_serial_num", 5, 'o', "uint32"},
    {"ObjectDestroy", "id", 1, 'r', "uint64"}, {"ObjectDestroy", "outOfInterest", 2, 'o', "bool"},
    {"Logout", "logoutAsType", 1, 'r', "uint32"},
    {"Login", "loginType", 1, 'r', "uint32"}, {"Login", "name", 2, 'o', "string"},
    {"Login", "serverId", 3, 'o', "uint32"}, {"Login", "qport", 4, 'o', "uint32"},
    {"Login", "timestamp", 5, 'o', "uint32"}, {"Login", "port", 6, 'o', "string"},
    {"Login", "challenge", 7, 'o', "bytes"},
    {"Login", "shipId", 9, 'o', "uint64"}, {"Login", "shipPosition", 10, 'o', "message"},
    {"ServerWelcome", "qport", 1, 'r', "uint32"},
    {"CoordinatorWelcome", "timestamp", 1, 'r', "uint32"},
    {"CoordinatorWelcome", "overloadedCPUBorder", 2, 'r', "uint32"},
    {"CoordinatorWelcome", "underloadedCPUBorder", 3, 'r', "uint32"},
    {"CoordinatorWelcome", "averageloadedCPUBorder", 4, 'r', "uint32"},
    {"ConnectToNearBy", "host", 1, 'r', "string"}, {"ConnectToNearBy", "port", 2, 'r', "string"},
    {"ConnectToNearBy", "isYourNewMaster", 3, 'r', "bool"}, {"ConnectToNearBy", "min", 4, 'r', "message"},
    {"ConnectToNearBy", "max", 5, 'r', "message"}, {"ConnectToNearBy", "serverId", 6, 'o', "uint32"},
    {"PlayerConnectInfo", "qport", 1, 'r', "uint32"}, {"PlayerConnectInfo", "host", 2, 'r', "string"},
    {"TransferControl", "id", 1, 'r', "uint64"}, {"TransferControl", "data", 2, 'r', "message"},
    {"TransferControl", "playerInfo", 3, 'o', "message"}, {"TransferControl", "objectInfo", 4, 'o', "message"},
    {"TransferPlayerTo", "playerId", 1, 'r', "uint64"}, {"TransferPlayerTo", "host", 2, 'r', "string"},
    {"TransferPlayerTo", "port", 3, 'r', "string"}, {"TransferPlayerTo", "min", 4, 'r', "message"},
    {"TransferPlayerTo", "max", 5, 'r', "message"},
    {"Welcome", "id", 1, 'r', "uint64"}, {"Welcome", "qport", 2, 'r', "uint32"},
    {"Welcome", "playerdata", 3, 'r', "message"}, {"Welcome", "min", 4, 'r', "message"},
    {"Welcome", "max", 5, 'r', "message"}, {"Welcome", "serverId", 6, 'o', "uint32"},
    {"ClientUpdate", "orientation", 1, 'r', "message"}, {"ClientUpdate", "boostersOn", 2, 'r', "uint32"},
    {"ClientUpdate", "latency_serial_num", 3, 'o', "uint32"},
    {"NeighbourHost", "serverid", 1, 'r', "uint32"}, {"NeighbourHost", "host", 2, 'r', "string"},
    {"NeighbourHost", "port", 3, 'r', "string"},
    {"Region", "regionId", 1, 'r', "uint32"}, {"Region", "min", 2, 'r', "message"},
    {"Region", "max", 3, 'r', "message"}, {"Region", "hostId", 4, 'r', "uint32"},
    {"Region", "neighbourIds", 5, 'p', "uint32"},
    {"RegionUpdate", "hosts", 1, 'p', "message"}, {"RegionUpdate", "regions", 2, 'p', "message"},
    {"ExistingRegion", "regionId", 1, 'r', "uint32"}, {"ExistingRegion", "population", 2, 'r', "uint32"},
    {"FutureRegions", "threeXthreeXthree", 1, 'p', "uint32"}, {"FutureRegions", "twoXtwoXtwo", 2, 'p', "uint32"},
    {"ServerStatus", "status", 1, 'r', "enum"}, {"ServerStatus", "cpuLoad", 2, 'r', "uint32"},
    {"ServerStatus", "existingRegionStatus", 3, 'p', "message"},
    {"ServerStatus", "futureRegions", 4, 'o', "message"},
    {"Ping", "ping_serial_num", 1, 'r', "uint32"},
    {"Pong", "ping_serial_num", 1, 'r', "uint32"},
    {"LoginProof", "challenge", 1, 'o', "bytes"}, {"LoginProof", "answer", 2, 'o', "bytes"},
};

// Maps a descriptor's label onto the table's letters. Repeated is tested first, and a field that
// is neither repeated nor required is reported as 'o'.
char labelOf(FieldDescriptor const* field) {
    if (field->is_repeated()) return 'p';
    return field->is_required() ? 'r' : 'o';
}

// Sets every field, recursively, to a value unlike its default; repeated
// fields get two entries so order is checked too.
void fillAllFields(Message* message, int& seed) {
    // The seed is shared by reference through the recursion, so every value set anywhere in the
    // tree gets its own number. In ObjectInfo, id takes seed 1, objectType takes seed 2 and
    // becomes 1002, and timestamp becomes 1003. The Position under field 4 uses up seed 4 itself,
    // so its x then gets 5.25.
    auto const* reflection = message->GetReflection();
    auto const* descriptor = message->GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        FieldDescriptor const* field = descriptor->field(i);
        // Two entries make a repeated field's order part of the comparison after the round trip,
        // while singular fields are set once.
        const int copies = field->is_repeated() ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            ++seed;
            const bool rep = field->is_repeated();
            switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32:
                // Offset by 1000 so that no unsigned field ends up 0; seed 3 gives 1003.
                rep ? reflection->AddUInt32(message, field, 1000u + seed) : reflection->SetUInt32(message, field, 1000u + seed);
                break;
            case FieldDescriptor::CPPTYPE_INT32:
                // Negated so that signed fields carry a negative number, which checks that the
                // sign survives encoding.
                rep ? reflection->AddInt32(message, field, -seed) : reflection->SetInt32(message, field, -seed);
                break;
            case FieldDescriptor::CPPTYPE_UINT64: {
                // Adding 3 shifted left by 32 puts bits above the low 32, so a 64-bit value cut to
                // 32 bits on the way would no longer compare equal. Seed 1 gives 12884901889.
                const uint64_t value = (uint64_t{3} << 32) + seed;
                rep ? reflection->AddUInt64(message, field, value) : reflection->SetUInt64(message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_FLOAT:
                // A quarter is exactly representable in a float, so seed 5 gives exactly 5.25 and
                // the comparison after decoding needs no tolerance.
                rep ? reflection->AddFloat(message, field, seed + 0.25f) : reflection->SetFloat(message, field, seed + 0.25f);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                rep ? reflection->AddBool(message, field, true) : reflection->SetBool(message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                // Text built from the seed, such as "s7", so that no two string fields hold the
                // same text.
                const std::string value = "s" + std::to_string(seed);
                rep ? reflection->AddString(message, field, value) : reflection->SetString(message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_ENUM: {
                // The enum's last declared value. A protobuf enum has at least one value, so
                // value_count() - 1 is always a valid index.
                auto const* last = field->enum_type()->value(field->enum_type()->value_count() - 1);
                rep ? reflection->AddEnum(message, field, last) : reflection->SetEnum(message, field, last);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Sub-messages are filled in place. A repeated field appends a new element, and a
                // singular one is created by MutableMessage, which also marks it present. The
                // shared seed keeps counting into the sub-message.
                fillAllFields(rep ? reflection->AddMessage(message, field) : reflection->MutableMessage(message, field),
                              seed);
                break;
            default:
                // Any C++ type without a case above, such as double or int64, fails the test
                // instead of leaving that field at its default.
                ADD_FAILURE() << "field type not covered: " << field->full_name();
            }
        }
    }
}

// Builds one fully filled M and the frame MessageSerializer makes from it. The message is returned
// as a plain Message so that every case of the round-trip test fits one std::function type. Each
// call starts the seed at 0, so two frames of the same type are identical.
template <class M>
std::pair<std::string, std::unique_ptr<Message>> filledFrame() {
    auto message = std::make_unique<M>();
    int seed = 0;
    fillAllFields(message.get(), seed);
    std::string frame = MessageSerializer::serializeMessage(*message);
    return {std::move(frame), std::move(message)};
}

}  // namespace

TEST(WireSchema, FieldNumbersLabelsAndTypesMatchTheProtocol) {
    // The descriptor pool of the generated file that Ping belongs to; every message in the table
    // is looked up there by its full name.
    auto const* pool = Veltra::Ping::descriptor()->file()->pool();
    std::map<std::string, int> rowsPerMessage;
    for (auto const& row : kWireFields) {
        SCOPED_TRACE(std::string(row.message) + "." + row.field);
        // Counts rows per message. These counts are later compared with each message's field
        // count, to catch fields the table does not list.
        ++rowsPerMessage[row.message];
        // Names in the table carry no package, so "Veltra." is prepended. A null result means the
        // message is not in the pool.
        Descriptor const* message = pool->FindMessageTypeByName(std::string("Veltra.") + row.message);
        ASSERT_NE(message, nullptr);
        FieldDescriptor const* field = message->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), row.number);
        EXPECT_EQ(labelOf(field), row.label);
        // Both sides are type names, so a sub-message row checks only that the field is a message,
        // not which message it is.
        EXPECT_STREQ(field->type_name(), row.type);
    }
    // No field beyond the protocol's, and no message beyond its 27.
    EXPECT_EQ(rowsPerMessage.size(), 27u);
    // message_type_count() counts only the file's top-level messages, so it must agree with the 27
    // distinct message names in the table.
    EXPECT_EQ(Veltra::Ping::descriptor()->file()->message_type_count(), 27);
    for (auto const& [name, rows] : rowsPerMessage) {
        SCOPED_TRACE(name);
        // Every row of this message was already found above, so an equal count means the message
        // has no field beyond the listed ones.
        EXPECT_EQ(pool->FindMessageTypeByName("Veltra." + name)->field_count(), rows);
    }
    // The enum nested in ServerStatus may have only two values, and each name must keep its
    // number.
    auto const* status = Veltra::ServerStatus::InfoType_descriptor();
    ASSERT_EQ(status->value_count(), 2);
    EXPECT_EQ(status->FindValueByName("Overloaded")->number(), 1);
    EXPECT_EQ(status->FindValueByName("Normal")->number(), 2);
}

TEST(WireSchema, EveryMessageWithAllFieldsSurvivesFramingUnchanged) {
    // Pairs the type tag the frame must carry with a builder for that message, filled completely.
    struct Case {
        MessageTypes::MessageType type;
        std::function<std::pair<std::string, std::unique_ptr<Message>>()> build;
    };
    // The messages framed on their own with a MessageTypes tag. The other ten of the schema's 27
    // are not framed here.
    const std::vector<Case> cases = {
        {MessageTypes::Logout, filledFrame<Veltra::Logout>},
        {MessageTypes::ObjectInfo, filledFrame<Veltra::ObjectInfo>},
        {MessageTypes::ObjectUpdate, filledFrame<Veltra::ObjectUpdate>},
        {MessageTypes::ObjectDestroy, filledFrame<Veltra::ObjectDestroy>},
        {MessageTypes::ClientUpdate, filledFrame<Veltra::ClientUpdate>},
        {MessageTypes::Welcome, filledFrame<Veltra::Welcome>},
        {MessageTypes::Login, filledFrame<Veltra::Login>},
        {MessageTypes::ServerWelcome, filledFrame<Veltra::ServerWelcome>},
        {MessageTypes::ConnectToNearBy, filledFrame<Veltra::ConnectToNearBy>},
        {MessageTypes::TransferControl, filledFrame<Veltra::TransferControl>},
        {MessageTypes::CoordinatorWelcome, filledFrame<Veltra::CoordinatorWelcome>},
        {MessageTypes::TransferPlayerTo, filledFrame<Veltra::TransferPlayerTo>},
        {MessageTypes::RegionUpdate, filledFrame<Veltra::RegionUpdate>},
        {MessageTypes::ServerStatus, filledFrame<Veltra::ServerStatus>},
        {MessageTypes::Ping, filledFrame<Veltra::Ping>},
        {MessageTypes::Pong, filledFrame<Veltra::Pong>},
        {MessageTypes::LoginProof, filledFrame<Veltra::LoginProof>},
    };
    // Collects the tags, so the final count of 17 also fails if two cases share a tag.
    std::set<int> seenTypes;
    for (auto const& c : cases) {
        auto [frame, sent] = c.build();
        SCOPED_TRACE(sent->GetTypeName());
        seenTypes.insert(c.type);
        // The frame must be long enough to have a third byte, which holds the message type tag.
        ASSERT_GE(frame.size(), 3u);
        EXPECT_EQ(static_cast<unsigned char>(frame[2]), c.type);

        std::string leftovers;
        // The frame is read back through the same parser used for received data. One complete
        // frame must give exactly one event and leave no bytes in leftovers.
        auto events = MessageSerializer::deserializeMessageArray(frame.data(), frame.size(), &leftovers);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(leftovers.empty());
        auto const& event = *events.front();
        EXPECT_EQ(event.messageType, c.type);
        ASSERT_NE(event.message, nullptr);
        EXPECT_EQ(event.message->GetDescriptor(), sent->GetDescriptor());
        // MessageDifferencer compares every field and whether it is set, so a lost, extra or
        // reordered value fails. On failure the decoded message is printed.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*event.message, *sent))
            << event.message->DebugString();
    }
    // All 17 tags were covered by the list above.
    EXPECT_EQ(seenTypes.size(), 17u);
}
