#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class Transform;

/// Objects by id in one flat table: open addressing with linear probing, at
/// most half full, removal by shifting the run back (no tombstones). A look-up
/// reads one or two neighbouring entries instead of a bucket and a node, which
/// matters when every received message looks its object up and hundreds of
/// worlds share the caches (the swarm). Id 0 marks a free entry and is never
/// stored.
class IdIndex {
public:
    /// The object stored under `id`, or null.
    Transform* find(uint64_t id) const {
        if (id == 0 || entries.empty()) return nullptr;
        for (size_t at = home(id);; at = (at + 1) & mask()) {
            Entry const& entry = entries[at];
            if (entry.id == id) return entry.object;
            if (entry.id == 0) return nullptr;
        }
    }

    /// Stores `object` under `id`, replacing what was there. Ignores id 0.
    void set(uint64_t id, Transform* object);

    /// Removes `id` if it is stored with exactly `object`; true when removed.
    bool eraseIf(uint64_t id, Transform const* object);

    void clear();
    size_t size() const { return count; }

private:
    struct Entry {
        uint64_t id = 0;
        Transform* object = nullptr;
    };

    size_t mask() const { return entries.size() - 1; }
    /// Fibonacci hashing: ids are mostly a server's counter, so the low bits
    /// alone would put neighbours into neighbouring entries and make long runs.
    size_t home(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift); }
    void grow();

    std::vector<Entry> entries;
    size_t count = 0;
    unsigned shift = 64;
};
