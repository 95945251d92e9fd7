#include "Common/Scene/IdIndex.h"

#include <utility>

namespace {
constexpr size_t FirstCapacity = 64;
}  // namespace

void IdIndex::set(uint64_t id, Transform* object) {
    if (id == 0) return;
    // At most half full: runs stay short and a probe always ends at a free entry.
    if (2 * (count + 1) > entries.size()) grow();
    for (size_t at = home(id);; at = (at + 1) & mask()) {
        Entry& entry = entries[at];
        if (entry.id == id) {
            entry.object = object;
            return;
        }
        if (entry.id == 0) {
            entry.id = id;
            entry.object = object;
            ++count;
            return;
        }
    }
}

bool IdIndex::eraseIf(uint64_t id, Transform const* object) {
    if (id == 0 || entries.empty()) return false;
    size_t hole = home(id);
    for (;; hole = (hole + 1) & mask()) {
        Entry const& entry = entries[hole];
        if (entry.id == 0) return false;
        if (entry.id == id) {
            if (entry.object != object) return false;
            break;
        }
    }
    // Shift later entries of the run back into the hole whenever the hole lies
    // on their way from their home, so every probe still finds them.
    for (size_t next = (hole + 1) & mask();; next = (next + 1) & mask()) {
        Entry& entry = entries[next];
        if (entry.id == 0) break;
        const size_t from = home(entry.id);
        const bool holeOnTheWay = ((next - from) & mask()) >= ((next - hole) & mask());
        if (!holeOnTheWay) continue;
        entries[hole] = entry;
        hole = next;
    }
    entries[hole] = Entry();
    --count;
    return true;
}

void IdIndex::clear() {
    entries.clear();
    count = 0;
    shift = 64;
}

void IdIndex::grow() {
    std::vector<Entry> old;
    old.swap(entries);
    const size_t capacity = old.empty() ? FirstCapacity : 2 * old.size();
    entries.assign(capacity, Entry());
    shift = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift;
    count = 0;
    for (Entry const& entry : old)
        if (entry.id != 0) set(entry.id, entry.object);
}
