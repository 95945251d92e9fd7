#pragma once
#include "Common/Network/NetworkEvent.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

/// Message events the main thread is done with, handed back to the I/O thread
/// to parse the next frames of the same type into. The I/O thread makes every
/// event and its message and the main thread lets them go; without reuse each
/// message would cost a handful of allocations on one thread freed on the
/// other, which glibc pays for dearly (consolidating and unlinking the freed
/// chunks of the I/O thread's arena). A recycled message keeps its parts:
/// protobuf clears a message before it parses into it but keeps its
/// submessages and string buffers.
///
/// Threads: take() on the receiving (I/O) thread, giveBack() and handBack()
/// on the dispatching (main) thread; they meet at one mutex, taken once per
/// batch on each side.
class EventRecycler {
public:
    /// Spare events kept per message type; what a burst leaves beyond that is freed.
    static constexpr size_t MaxSparesPerType = 256;

    /// Receiving thread: an event to parse a message of type `typeByte` into:
    /// a used one whose message is of that type when there is one (its
    /// source forgotten), else a new, empty one.
    NetworkEventPtr take(unsigned char typeByte);

    /// Dispatching thread: `event` was dispatched. Kept for reuse if it is a
    /// message event nobody else holds; released in any case.
    void giveBack(NetworkEventPtr& event);
    /// Dispatching thread: the events given back since the last call go to
    /// the receiving thread. Once per dispatched batch.
    void handBack();

    /// Spares the receiving thread holds now; for tests.
    size_t sparesHeld() const;

private:
    static constexpr unsigned char FirstType = 0x20;
    static constexpr size_t TypeSlots = 32;

    // Dispatching thread only.
    std::vector<NetworkEventPtr> given;
    // Guarded by mutex: handed back, not yet taken over.
    mutable std::mutex mutex;
    std::vector<NetworkEventPtr> returned;
    // Receiving thread only.
    std::vector<NetworkEventPtr> arriving;
    std::array<std::vector<NetworkEventPtr>, TypeSlots> spares;
};
