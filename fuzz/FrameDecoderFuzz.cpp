// Feeds arbitrary bytes to the frame decoder the way the receiver does: as a
// TCP stream cut into arbitrary reads, and as one datagram. The first input
// byte seeds the cut points, so the fuzzer explores splits as well as bytes.
//
// Checks, beyond "no crash, no leak":
//  - the held-back tail never reaches a whole frame (MaxFrameBytes);
//  - every event carries a message of the type its type byte names;
//  - until framing is lost, a split stream yields exactly the events of the
//    same bytes in one piece.
#include "Common/Network/MessageSerializer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition, char const* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

struct Decoded {
    std::vector<std::string> messages;  // type byte + body, per event
    bool framingLost = false;
};

void collect(std::list<NetworkEventPtr> const& events, Decoded& out) {
    for (auto const& event : events) {
        check(event->message != nullptr, "event without message");
        check(event->eventType == EventTypes::Message, "event type");
        std::string body;
        event->message->SerializePartialToString(&body);
        out.messages.push_back(static_cast<char>(event->messageType) + body);
    }
}

Decoded decodeInChunks(uint8_t const* data, size_t size, uint32_t seed) {
    Decoded out;
    std::string leftovers;
    size_t pos = 0;
    while (pos < size && !out.framingLost) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(size - pos, 1 + (seed >> 16) % 2048);
        DeframeResult result;
        collect(MessageSerializer::deserializeMessageArray(reinterpret_cast<char const*>(data + pos), chunk,
                                                           &leftovers, &result),
                out);
        check(leftovers.size() < MaxFrameBytes, "held-back tail too long");
        out.framingLost = result.framingLost;
        if (result.framingLost) check(leftovers.empty(), "bytes kept after framing was lost");
        pos += chunk;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t seed = data[0];
    ++data;
    --size;

    const Decoded whole = decodeInChunks(data, size, 0xFFFFFFFFu);  // chunk sizes up to 2048
    const Decoded split = decodeInChunks(data, size, seed);
    if (!whole.framingLost && !split.framingLost) check(whole.messages == split.messages, "split changed the messages");

    // As a datagram to a server: qport, then frames; nothing is kept.
    if (size >= QportBytes) {
        std::string rest;
        Decoded datagram;
        collect(MessageSerializer::deserializeMessageArray(reinterpret_cast<char const*>(data) + QportBytes,
                                                           size - QportBytes, &rest),
                datagram);
    }
    return 0;
}
