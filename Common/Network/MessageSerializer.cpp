/*
 * Turns protobuf messages into length-prefixed frames and turns received byte streams back into
 * NetworkEvents. A frame is two little-endian length bytes, then a type byte, then the protobuf
 * body, and the length counts the type byte plus the body. deframe cuts whole frames from the
 * stream, keeping an unfinished tail in the caller's `leftovers` string for the next call.
 * parseFrame builds or reuses a message of the frame's type. The qport helpers encode and decode
 * the node id that heads datagrams.
 */
#include "Common/Network/MessageSerializer.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Network/EventRecycler.h"

#include <vector>

namespace {

// Gives a fresh, empty message for a known type byte. Any other byte returns null, which
// parseFrame reports as an unknown type and drops.
std::unique_ptr<google::protobuf::Message> createMessage(unsigned char type) {
    switch (type) {
    case MessageTypes::Logout: return std::make_unique<Veltra::Logout>();
    case MessageTypes::ObjectInfo: return std::make_unique<Veltra::ObjectInfo>();
    case MessageTypes::ObjectUpdate: return std::make_unique<Veltra::ObjectUpdate>();
    case MessageTypes::ObjectDestroy: return std::make_unique<Veltra::ObjectDestroy>();
    case MessageTypes::ClientUpdate: return std::make_unique<Veltra::ClientUpdate>();
    case MessageTypes::Welcome: return std::make_unique<Veltra::Welcome>();
    case MessageTypes::Login: return std::make_unique<Veltra::Login>();
    case MessageTypes::ServerWelcome: return std::make_unique<Veltra::ServerWelcome>();
    case MessageTypes::ConnectToNearBy: return std::make_unique<Veltra::ConnectToNearBy>();
    case MessageTypes::TransferControl: return std::make_unique<Veltra::TransferControl>();
    case MessageTypes::CoordinatorWelcome: return std::make_unique<Veltra::CoordinatorWelcome>();
    case MessageTypes::TransferPlayerTo: return std::make_unique<Veltra::TransferPlayerTo>();
    case MessageTypes::RegionUpdate: return std::make_unique<Veltra::RegionUpdate>();
    case MessageTypes::ServerStatus: return std::make_unique<Veltra::ServerStatus>();
    case MessageTypes::Ping: return std::make_unique<Veltra::Ping>();
    case MessageTypes::Pong: return std::make_unique<Veltra::Pong>();
    case MessageTypes::LoginProof: return std::make_unique<Veltra::LoginProof>();
    default: return nullptr;
    }
}

// Diagnostic lines are cut at 1023 characters, newline included; a peer's
// message with thousands of missing fields must not eat the line end.
constexpr size_t MaxFieldPathsText = 600;

// Each missing required field path is followed by a comma. The list stops with "..." once the next
// path and its comma would pass 600 characters. For example, with 590 characters written, a
// 12-character path gives 590 + 12 + 1 = 603, so "..." is appended instead.
std::string joinedFieldPaths(google::protobuf::Message const& message) {
    std::vector<std::string> missing;
    message.FindInitializationErrors(&missing);
    std::string text;
    for (auto const& path : missing) {
        if (text.size() + path.size() + 1 > MaxFieldPathsText) {
            text += "...";
            break;
        }
        text += path;
        text += ',';
    }
    return text;
}

// Parses one frame; `info` is only called to build a diagnostic, so the hot
// path never formats it.
template <class InfoFn>
bool parseFrame(char const* frame, unsigned long size, NetworkEvent& event, InfoFn const& info);

uint16_t frameLengthAt(char const* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                                 (static_cast<unsigned char>(p[1]) << 8));
}

}  // namespace

// Name used in diagnostics only. Types without a case here print as "Unknown Message Type".
std::string getMessageTypeString(MessageTypes::MessageType type) {
    switch (type) {
    case MessageTypes::Logout: return "Logout";
    case MessageTypes::ObjectInfo: return "ObjectInfo";
    case MessageTypes::ObjectUpdate: return "ObjectUpdate";
    case MessageTypes::ObjectDestroy: return "ObjectDestroy";
    case MessageTypes::ClientUpdate: return "ClientUpdate";
    case MessageTypes::Welcome: return "Welcome";
    case MessageTypes::Login: return "Login";
    case MessageTypes::ServerWelcome: return "ServerWelcome";
    case MessageTypes::ConnectToNearBy: return "ConnectToNearBy";
    case MessageTypes::TransferControl: return "TransferControl";
    case MessageTypes::RegionUpdate: return "RegionUpdate";
    case MessageTypes::ServerStatus: return "ServerStatus";
    case MessageTypes::LoginProof: return "LoginProof";
    default: return "Unknown Message Type";
    }
}

std::string getEventTypeString(EventTypes::EventTypes type) {
    switch (type) {
    case EventTypes::Message: return "Message";
    case EventTypes::NewConnection: return "NewConnection";
    case EventTypes::ClosedConnection: return "ClosedConnection";
    default: return "Unknown Event Type";
    }
}

// Each use defines one serializeMessage overload, which passes the type constant of the same name
// to getSerializedMsg.
#define VELTRA_SERIALIZE(Name)                                                   \
    std::string MessageSerializer::serializeMessage(Veltra::Name const& message) { \
        return getSerializedMsg(MessageTypes::Name, message);                    \
    }
VELTRA_SERIALIZE(Logout)
VELTRA_SERIALIZE(ObjectInfo)
VELTRA_SERIALIZE(ObjectUpdate)
VELTRA_SERIALIZE(ObjectDestroy)
VELTRA_SERIALIZE(ClientUpdate)
VELTRA_SERIALIZE(Welcome)
VELTRA_SERIALIZE(Login)
VELTRA_SERIALIZE(ServerWelcome)
VELTRA_SERIALIZE(ConnectToNearBy)
VELTRA_SERIALIZE(TransferControl)
VELTRA_SERIALIZE(CoordinatorWelcome)
VELTRA_SERIALIZE(TransferPlayerTo)
VELTRA_SERIALIZE(RegionUpdate)
VELTRA_SERIALIZE(ServerStatus)
VELTRA_SERIALIZE(Ping)
VELTRA_SERIALIZE(Pong)
VELTRA_SERIALIZE(LoginProof)
#undef VELTRA_SERIALIZE

std::string MessageSerializer::getSerializedMsg(MessageTypes::MessageType type,
                                                google::protobuf::Message const& message) {
    // A message missing required fields is still framed and sent (the serialize below is partial);
    // it only gets a diagnostic.
    if (!message.IsInitialized()) {
        DebugPrint("Error in serilazing message %s, fields: %s\n", getMessageTypeString(type).c_str(),
                   joinedFieldPaths(message).c_str());
    }
    const size_t bodySize = message.ByteSizeLong();
    // A longer body would wrap the length field and desynchronise every frame
    // after it on the receiver's stream.
    if (bodySize + 1 > MaxFrameLength) {
        DebugPrint("Error message %s too long to frame (%zu bytes), dropped\n",
                   getMessageTypeString(type).c_str(), bodySize);
        return std::string();
    }
    // For a 300-byte body, length is 301 = 0x12D, so frame[0] is 0x2D, frame[1] is 0x01, the type
    // goes at index 2 and the body starts at index 3.
    const size_t length = bodySize + 1;
    std::string frame(FrameLengthFieldBytes + length, '\0');
    frame[0] = static_cast<char>(length & 0xFF);
    frame[1] = static_cast<char>((length >> 8) & 0xFF);
    frame[2] = static_cast<char>(type);
    message.SerializePartialToArray(&frame[3], static_cast<int>(bodySize));
    return frame;
}

// Returns the first frame's length (type byte plus body) once the buffer holds that whole frame,
// and 0 while the length field or the body is still incomplete.
uint16_t MessageSerializer::messageIsLongEnough(std::string const& buffer) {
    if (buffer.size() < FrameLengthFieldBytes) return 0;
    const uint16_t length = frameLengthAt(buffer.data());
    if (buffer.size() - FrameLengthFieldBytes < length) return 0;
    return length;
}

namespace {

// Cuts the whole frames off `data` (after what `leftovers` holds), parses
// each into the event `make(typeByte)` gives and hands it to `keep`.
template <class Make, class Keep>
void deframe(char const* data, unsigned long length, std::string* leftovers, DeframeResult* result, Make&& make,
             Keep&& keep) {
    // With no new bytes and nothing held back there is nothing to do, and `leftovers` is left as
    // it is.
    if (length == 0 && leftovers->empty()) return;
    const size_t leftoversAtEntry = leftovers->size();

    // Parse straight from the caller's bytes when nothing is held back, which
    // is the common case; otherwise join the tail and the new bytes once.
    char const* buffer = data;
    size_t size = length;
    if (!leftovers->empty()) {
        leftovers->append(data, length);
        buffer = leftovers->data();
        size = leftovers->size();
    }

    size_t pos = 0;
    // Runs while a length field can be read. Bytes after the last whole frame end the loop and are
    // kept.
    while (size - pos >= FrameLengthFieldBytes) {
        const uint16_t frameLength = frameLengthAt(buffer + pos);
        // A zero length would stop `pos` from advancing, so the rest of the input is thrown away
        // instead.
        if (frameLength == 0) {
            // No sender writes this; whatever follows cannot be delimited.
            RateLimitedPrint("Error frame length 0 received, framing lost, %zu bytes discarded\n", size - pos);
            if (result) result->framingLost = true;
            // Setting `pos` to `size` makes the tail handling below leave `leftovers` empty.
            pos = size;
            break;
        }
        // The frame is not complete yet. It stays, length field included, for the next call.
        if (size - pos - FrameLengthFieldBytes < frameLength) break;
        pos += FrameLengthFieldBytes;
        auto info = [&] {
            return "leftovers:" + std::to_string(leftoversAtEntry) + " total length:" + std::to_string(length) +
                   " message length:" + std::to_string(frameLength);
        };
        // The type byte is passed so that a recycler can hand back an event whose message already
        // has that type.
        NetworkEventPtr event = make(static_cast<unsigned char>(buffer[pos]));
        // A frame that fails to parse is still skipped by its length, so the frames after it are
        // read normally.
        if (parseFrame(buffer + pos, frameLength, *event, info)) {
            keep(std::move(event));
        } else {
            RateLimitedPrint("Error in deserializing of message\n");
        }
        pos += frameLength;
    }

    // On the direct path `leftovers` was empty, so only the unread tail is copied in. Otherwise
    // the consumed prefix is erased. For example, if 5 bytes of a frame of length 10 arrive, the
    // loop stops at `pos` 0 and all 5 are kept. If the next call brings 7 more, the joined 12
    // bytes make a whole frame and `leftovers` ends empty.
    if (buffer == data) {
        leftovers->assign(data + pos, size - pos);
    } else {
        leftovers->erase(0, pos);
    }
}

}  // namespace

// Every event here is newly allocated, in stream order.
std::list<NetworkEventPtr> MessageSerializer::deserializeMessageArray(char const* data, unsigned long length,
                                                                      std::string* leftovers,
                                                                      DeframeResult* result) {
    std::list<NetworkEventPtr> events;
    deframe(
        data, length, leftovers, result, [](unsigned char) { return std::make_shared<NetworkEvent>(); },
        [&events](NetworkEventPtr event) { events.push_back(std::move(event)); });
    return events;
}

// Events are appended to `out`, which is not cleared first. The recycler supplies each event by
// type byte.
void MessageSerializer::deserializeMessageArray(char const* data, unsigned long length, std::string* leftovers,
                                                DeframeResult* result, EventRecycler& spares,
                                                std::vector<NetworkEventPtr>& out) {
    deframe(
        data, length, leftovers, result, [&spares](unsigned char type) { return spares.take(type); },
        [&out](NetworkEventPtr event) { out.push_back(std::move(event)); });
}

namespace {

template <class InfoFn>
bool parseFrame(char const* frame, unsigned long size, NetworkEvent& event, InfoFn const& info) {
    // deframe never passes 0 because it rejects zero lengths, but direct callers of
    // realParsePacket may.
    if (size == 0) {
        RateLimitedPrint("Error empty frame without type byte info %s\n", info().c_str());
        return false;
    }
    const unsigned char typeByte = static_cast<unsigned char>(frame[0]);
    // A recycled event brings a message of this type to parse into (parsing
    // clears it first).
    std::unique_ptr<google::protobuf::Message> message;
    // The recycled message is reused only if the event already holds a message event of this very
    // type. Otherwise a new one is made, and the old message stays in the event until a successful
    // parse replaces it.
    if (event.message && event.eventType == EventTypes::Message && event.messageType == typeByte)
        message = std::move(event.message);
    else
        message = createMessage(typeByte);
    if (!message) {
        RateLimitedPrint("Unknown message type received (type byte: 0x%x) info %s\n", typeByte, info().c_str());
        return false;
    }
    const auto type = static_cast<MessageTypes::MessageType>(typeByte);
    event.eventType = EventTypes::Message;
    event.messageType = type;
    const int bodySize = static_cast<int>(size - 1);
    // Partial parse, then the required-field check: protobuf's own refusal
    // would print to stderr without naming the frame.
    if (message->ParsePartialFromArray(frame + 1, bodySize) && message->IsInitialized()) {
        event.message = std::move(message);
        return true;
    }
    RateLimitedPrint("Error in parseing message %s with length %d %s, fields: %s\n", getMessageTypeString(type).c_str(),
               bodySize, info().c_str(), joinedFieldPaths(*message).c_str());
    return false;
}

}  // namespace

// Wraps parseFrame with a fixed diagnostic text in place of the lazily built one.
bool MessageSerializer::realParsePacket(char const* frame, unsigned long size, NetworkEvent& event,
                                        std::string const& info) {
    return parseFrame(frame, size, event, [&info] { return info; });
}

// `frame` must start at the type byte, with no length field in front.
bool MessageSerializer::deserializeMessage(std::string const& frame, NetworkEvent& event) {
    return realParsePacket(frame.data(), frame.size(), event, std::string());
}

// Writes QportBytes bytes, lowest byte first. qportFromBytes reverses this, so a round trip gives
// back the same value.
std::string MessageSerializer::qportToString(uint32_t qport) {
    std::string bytes(QportBytes, '\0');
    for (size_t i = 0; i < QportBytes; ++i) bytes[i] = static_cast<char>((qport >> (8 * i)) & 0xFF);
    return bytes;
}

// Reads exactly QportBytes bytes from `data`, lowest byte first, so the caller must provide at
// least that many.
uint32_t MessageSerializer::qportFromBytes(char const* data) {
    uint32_t qport = 0;
    for (size_t i = 0; i < QportBytes; ++i) qport |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return qport;
}
