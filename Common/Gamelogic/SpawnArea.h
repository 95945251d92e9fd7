#pragma once
#include "Common/Math/Vector3.h"

namespace spwanType {
/// Where players (re)enter the game. The coordinator's "spawnType" option
/// names them "0:plane 1:even 2:point".
enum spwanType : int {
    Plane = 0,  ///< random points in a thin slab on the team's side
    Even = 1,   ///< the cells of a grid in a central cube, in turn
    Point = 2,  ///< always the team's fixed point
};
}  // namespace spwanType

/// An axis-aligned box: `size` holds the full edge lengths around `center`.
class SpawnArea {
public:
    /// The area of that spawn type for the blue (true) or red (false) team;
    /// unknown types get the point areas.
    void SetSpawnType(spwanType::spwanType type, bool blue);

    Vector3 getMin() const { return center - size * 0.5f; }
    Vector3 getMax() const { return center + size * 0.5f; }

    Vector3 center;
    Vector3 size;
};
