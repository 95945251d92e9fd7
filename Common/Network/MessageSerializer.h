#pragma once
#include "Common/Network/MessageTypes.h"
#include "Common/Network/NetworkEvent.h"

#include "Object.pb.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

/*
 * Frame layout, the same on TCP and UDP (integers little-endian):
 *
 *   offset  size        field
 *   0       2           length: bytes after this field = 1 (type) + body size
 *   2       1           type byte, MessageTypes::MessageType ('+' .. ';')
 *   3       length - 1  body: protobuf encoding of the message (Object.proto)
 *
 *   type  message             type  message
 *   0x2B  Logout              0x33  ConnectToNearBy
 *   0x2C  ObjectInfo          0x34  TransferControl
 *   0x2D  ObjectUpdate        0x35  CoordinatorWelcome
 *   0x2E  ObjectDestroy       0x36  TransferPlayerTo
 *   0x2F  ClientUpdate        0x37  RegionUpdate
 *   0x30  Welcome             0x38  ServerStatus
 *   0x31  Login               0x39  Ping
 *   0x32  ServerWelcome       0x3A  Pong
 *                             0x3B  LoginProof
 *
 * TCP: frames back to back; a frame may span reads, a read may hold many.
 * UDP datagram: [4-byte qport, only when addressed to a server] frames...;
 * whole frames only, at most 2048 bytes read per datagram.
 */

/// Bytes of the length field in front of every frame.
constexpr size_t FrameLengthFieldBytes = 2;
/// Largest value of the length field (type byte + body); the field is 16 bits.
constexpr size_t MaxFrameLength = 0xFFFF;
/// A whole frame with its length field; also the most bytes a connection may
/// hold back while it waits for the rest of a frame.
constexpr size_t MaxFrameBytes = MaxFrameLength + FrameLengthFieldBytes;
/// Bytes of the qport at the head of a datagram addressed to a server.
constexpr size_t QportBytes = 4;

/// Printable name of a type byte, for diagnostics only. Several real types
/// print as "Unknown Message Type"; peers and logs rely on these names.
std::string getMessageTypeString(MessageTypes::MessageType type);
/// Printable name of an event type, for diagnostics only.
std::string getEventTypeString(EventTypes::EventTypes type);

/// What re-framing a run of bytes found, beyond the events it produced.
struct DeframeResult {
    /// A zero length field was met: the stream cannot be cut into frames any
    /// more. The buffered bytes were discarded; a TCP connection must be closed.
    bool framingLost = false;
};

/// Frames messages and cuts received bytes back into messages. Stateless: the
/// caller keeps each connection's incomplete tail in a leftovers string.
class EventRecycler;

class MessageSerializer {
public:
    /// The complete frame (length, type byte, body) of one message. Missing
    /// required fields are reported and the message is framed anyway; a body
    /// too long for the length field is reported and yields an empty string.
    static std::string serializeMessage(Veltra::Logout const& message);
    static std::string serializeMessage(Veltra::ObjectInfo const& message);
    static std::string serializeMessage(Veltra::ObjectUpdate const& message);
    static std::string serializeMessage(Veltra::ObjectDestroy const& message);
    static std::string serializeMessage(Veltra::ClientUpdate const& message);
    static std::string serializeMessage(Veltra::Welcome const& message);
    static std::string serializeMessage(Veltra::Login const& message);
    static std::string serializeMessage(Veltra::ServerWelcome const& message);
    static std::string serializeMessage(Veltra::ConnectToNearBy const& message);
    static std::string serializeMessage(Veltra::TransferControl const& message);
    static std::string serializeMessage(Veltra::CoordinatorWelcome const& message);
    static std::string serializeMessage(Veltra::TransferPlayerTo const& message);
    static std::string serializeMessage(Veltra::RegionUpdate const& message);
    static std::string serializeMessage(Veltra::ServerStatus const& message);
    static std::string serializeMessage(Veltra::Ping const& message);
    static std::string serializeMessage(Veltra::Pong const& message);
    static std::string serializeMessage(Veltra::LoginProof const& message);

    static std::string getSerializedMsg(MessageTypes::MessageType type,
                                        google::protobuf::Message const& message);

    /// Appends `length` bytes at `data` to `*leftovers`, cuts off every whole
    /// frame and parses it into a message event, and leaves the incomplete tail
    /// in `*leftovers` (never more than MaxFrameBytes - 1 bytes). A frame that
    /// fails to parse costs that frame only. Events come out in stream order.
    static std::list<NetworkEventPtr> deserializeMessageArray(char const* data, unsigned long length,
                                                              std::string* leftovers,
                                                              DeframeResult* result = nullptr);
    /// The same, appending the events to `out`; the event of each frame comes
    /// from `spares` (a used one of the frame's type when there is one), so a
    /// receiver that hands its dispatched events back parses without allocating.
    static void deserializeMessageArray(char const* data, unsigned long length, std::string* leftovers,
                                        DeframeResult* result, EventRecycler& spares,
                                        std::vector<NetworkEventPtr>& out);

    /// The length field of the frame at the head of `buffer` if the whole frame
    /// is there, else 0 (also for a zero length field).
    static uint16_t messageIsLongEnough(std::string const& buffer);

    /// Parses one frame without its length field (type byte, then body; `size`
    /// bytes in all) into `event`. `info` only goes into diagnostics.
    static bool realParsePacket(char const* frame, unsigned long size, NetworkEvent& event,
                                std::string const& info);
    static bool deserializeMessage(std::string const& frame, NetworkEvent& event);

    /// The 4-byte little-endian qport placed at the head of a datagram.
    static std::string qportToString(uint32_t qport);
    /// Reads the qport at the head of a datagram (at least QportBytes there).
    static uint32_t qportFromBytes(char const* data);
};
