/*
 * Recycles message events between the two threads. giveBack collects message events held by nobody
 * else, and handBack moves that batch under the mutex into returned. take, on the receiving side,
 * swaps the batch out and sorts it into per-type spare lists. Each side takes the mutex once per
 * batch.
 */
#include "Common/Network/EventRecycler.h"

#include <utility>

NetworkEventPtr EventRecycler::take(unsigned char typeByte) {
    // Example: type byte 0x25 gives slot 5. A byte below 0x20 wraps to a huge slot and gets a
    // fresh event, as does any byte from 0x40 up.
    const size_t slot = static_cast<size_t>(typeByte) - FirstType;
    if (typeByte < FirstType || slot >= TypeSlots) return std::make_shared<NetworkEvent>();
    std::vector<NetworkEventPtr>& mine = spares[slot];
    if (mine.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The refill happens only when this type has run dry, which keeps the lock off the
            // common path. The swap leaves returned holding the emptied arriving vector.
            arriving.swap(returned);
        }
        for (NetworkEventPtr& event : arriving) {
            const size_t to = static_cast<size_t>(event->messageType) - FirstType;
            // Events of other types fill their own slots; any beyond the per-type cap stay here
            // and are freed by clear() below.
            if (to < TypeSlots && spares[to].size() < MaxSparesPerType) spares[to].push_back(std::move(event));
        }
        arriving.clear();
    }
    if (mine.empty()) return std::make_shared<NetworkEvent>();
    NetworkEventPtr event = std::move(mine.back());
    mine.pop_back();
    return event;
}

void EventRecycler::giveBack(NetworkEventPtr& event) {
    // Someone keeps it (a held login, a test): it is theirs now.
    if (event && event.use_count() == 1 && event->eventType == EventTypes::Message && event->message) {
        event->forgetSource();
        given.push_back(std::move(event));
    }
    event.reset();
}

void EventRecycler::handBack() {
    if (given.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Nothing taken since the last batch: the receiver needs no more spares.
    if (returned.size() >= MaxSparesPerType * 4) {
        given.clear();
        return;
    }
    if (returned.empty()) {
        // Swapping avoids moving each pointer when nothing is waiting.
        returned.swap(given);
    } else {
        for (NetworkEventPtr& event : given) returned.push_back(std::move(event));
        given.clear();
    }
}

size_t EventRecycler::sparesHeld() const {
    size_t held = 0;
    for (auto const& slot : spares) held += slot.size();
    return held;
}
