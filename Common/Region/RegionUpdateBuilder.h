#pragma once
#include "Object.pb.h"

class ControllingServer;

namespace RegionUpdateBuilder {
/// The region map that `target` is told: `target`, its neighbour servers and,
/// when `other` is given, `other` and those of its neighbour servers not yet
/// listed. Each server contributes a hosts entry and then all its regions in
/// list order with their neighbour ids. `other` may be null.
Veltra::RegionUpdate build(ControllingServer const* target, ControllingServer const* other);
}  // namespace RegionUpdateBuilder
