#pragma once
// The object update the network benchmarks send: a moving object's position
// and orientation, as a server's flush carries hundreds of them per tick.
#include "Object.pb.h"

#include <cstdint>

namespace bench {

/// The update of object `id` of node `node` (its id is node << 32 + id).
inline Veltra::ObjectUpdate objectUpdate(uint64_t node, uint64_t id, uint32_t timestamp) {
    Veltra::ObjectUpdate message;
    message.set_id((node << 32) + id);
    message.set_timestamp(timestamp);
    auto* p = message.mutable_position();
    p->set_x(100.5f + id);
    p->set_y(-20.25f);
    p->set_z(3.f * id);
    auto* o = message.mutable_orientation();
    o->set_x(0.1f);
    o->set_y(0.2f);
    o->set_z(0.3f);
    o->set_w(0.9f);
    return message;
}

}  // namespace bench
