#include "Common/Gamelogic/General.h"

#include "Common/Collision/BoxCollision.h"
#include "Common/Engine/Timer.h"

#include <cmath>
#include <cstdlib>

General* General::getInstance() {
    static General* instance = new General();
    return instance;
}

void General::setSpwanType(spwanType::spwanType type, unsigned int players) {
    spawnType = type;
    redSpawn.SetSpawnType(type, false);
    blueSpawn.SetSpawnType(type, true);
    numberOfPlayers = players;
}

Vector3 General::redStart() { return startFor(redSpawn, redSeed); }
Vector3 General::blueStart() { return startFor(blueSpawn, blueSeed); }

Vector3 General::startFor(SpawnArea const& area, int32_t& seed) {
    if (spawnType == spwanType::Even) {
        // Step of 2 so the two teams (odd and even seeds) fill alternate cells.
        // Unsigned so a very long run wraps instead of overflowing.
        seed = static_cast<int32_t>(static_cast<uint32_t>(seed) + 2u);
        return getStartingPointWithin(area.center, area.size, false, seed);
    }
    if (spawnType == spwanType::Plane) return getStartingPointWithin(area.center, area.size, true, 0);
    return area.center;
}

Vector3 General::getStartingPointWithin(Vector3 center, Vector3 size, bool random, int seed) {
    return random ? randomPointWithin(center, size, seed) : gridPointWithin(center, size, seed);
}

Vector3 General::randomPointWithin(Vector3 const& center, Vector3 const& size, int seed) {
    if (seed != 0) {
        std::srand(static_cast<unsigned int>(seed));
    } else if (!randomSeeded) {
        std::srand(static_cast<unsigned int>(Timer::getCurrentTime() / 1000));
        randomSeeded = true;
    }
    auto axis = [](float c, float s) {
        const int k = static_cast<int>(s * 100.0f);
        // An axis thinner than the 0.01 grid has only its centre to offer.
        if (k < 1) return c;
        return c - (static_cast<float>(std::rand() % k) - s * 50.0f) / 100.0f;
    };
    // Drawn x, then y, then z, so a seeded sequence repeats exactly.
    const float x = axis(center.x, size.x);
    const float y = axis(center.y, size.y);
    const float z = axis(center.z, size.z);
    return Vector3(x, y, z);
}

Vector3 General::gridPointWithin(Vector3 const& center, Vector3 const& size, int seed) const {
    // A flat or inverted box has no grid (and its ratios would divide by zero).
    if (!(size.x > 0.0f && size.y > 0.0f && size.z > 0.0f)) return center;
    const unsigned int n = playerCountSource ? playerCountSource() : numberOfPlayers;

    const float ratioY = size.y / size.x;
    const float ratioZ = size.z / size.x;
    // The exponent is 1/3 rounded to single precision, so perfect cubes land a
    // hair above the root and truncate to it.
    const double base = static_cast<float>(n) / ratioY / ratioZ;
    const int m0 = static_cast<int>(std::pow(base, static_cast<double>(1.0f / 3.0f)));
    int layers = static_cast<int>(static_cast<float>(m0) * size.z / size.x);
    if (layers <= 0) layers = 1;
    const int m = m0 % 2 == 0 ? m0 + 1 : m0;
    int t = static_cast<int>(static_cast<float>(m0) * size.y / size.x);
    if (t % 2 == 0) t += 1;

    const int cells = layers * m * t;
    int s = seed % cells;
    if (s < 0) s += cells;  // a wrapped seed still picks a cell
    const int layer = s / (m * t);
    const int u = s - layer * m * t;
    const int column = u % m;
    const int row = u / m;
    return Vector3(center.x + size.x / static_cast<float>(m) * static_cast<float>(column) - size.x / 2.0f,
                   center.y + size.y / static_cast<float>(t) * static_cast<float>(row) - size.y / 2.0f,
                   center.z + size.z / static_cast<float>(layers) * static_cast<float>(layer) - size.z / 2.0f);
}

Vector3 General::getCenterOfCurrentRegion() const {
    return regionCenterSource ? regionCenterSource() : Vector3();
}

bool General::spawnIntersectWithBox(Vector3 min, Vector3 max) const {
    return boxesCollide(min, max, redSpawn.getMin(), redSpawn.getMax()) ||
           boxesCollide(min, max, blueSpawn.getMin(), blueSpawn.getMax());
}
