/*
 * Sets a team's spawn box by type; blue mirrors red across x = 0, and both teams share the even
 * cube.
 */
#include "Common/Gamelogic/SpawnArea.h"

void SpawnArea::SetSpawnType(spwanType::spwanType type, bool blue) {
    const float side = blue ? -500.0f : 500.0f;
    switch (type) {
        case spwanType::Plane:
            center = Vector3(side, 0.0f, 0.0f);
            size = Vector3(1.0f, 500.0f, 500.0f);
            break;
        case spwanType::Even:
            center = Vector3(0.0f, 0.0f, 0.0f);
            size = Vector3(750.0f, 750.0f, 750.0f);
            break;
        default:
            center = Vector3(side, 0.0f, 0.0f);
            // Zero size leaves the box a single point for spawnIntersectWithBox.
            size = Vector3(0.0f, 0.0f, 0.0f);
            break;
    }
}
