#include "Common/InterestManager/InterestManager.h"

#include "Common/GameObjects/Projectile.h"
#include "Common/PredictionManager/NetworkObject.h"

#include <cmath>

namespace {
constexpr int PlayerType = 0;
constexpr int ProjectileType = 1;

// Cells are addressed by three 21-bit signed coordinates packed into one key.
constexpr int64_t CellBits = 21;
constexpr int64_t CellMask = (int64_t{1} << CellBits) - 1;

int64_t packCell(int64_t x, int64_t y, int64_t z) {
    return ((x & CellMask) << (2 * CellBits)) | ((y & CellMask) << CellBits) | (z & CellMask);
}

int64_t cellCoordinate(float value, float size) {
    const double cell = std::floor(static_cast<double>(value) / size);
    // Far outside any world: all such objects share the outermost cells.
    const double limit = static_cast<double>(int64_t{1} << (CellBits - 1)) - 2.0;
    if (!(cell > -limit)) return static_cast<int64_t>(-limit);
    if (!(cell < limit)) return static_cast<int64_t>(limit);
    return static_cast<int64_t>(cell);
}
}  // namespace

InterestManager::InterestManager(float radius)
    : enterRadius(radius), dropRadius(radius * LeaveFactor), cellSize(radius * LeaveFactor > 1.0f ? radius * LeaveFactor : 1.0f) {}

bool InterestManager::withinRadius(float distance, bool known) const {
    return distance <= (known ? dropRadius : enterRadius);
}

bool InterestManager::canReach(Vector3 const& shot, Vector3 const& shotVelocity, float lifetimeLeft,
                               Vector3 const& ship, Vector3 const& shipVelocity, float margin) {
    if (!(lifetimeLeft > 0.0f)) return false;
    // In the ship's frame the shot flies along a line; its closest approach
    // within the time it has left decides.
    const Vector3 offset = shot - ship;
    const Vector3 relative = shotVelocity - shipVelocity;
    const float speedSquared = relative.dotProduct(relative);
    float t = 0.0f;
    if (speedSquared > 0.0f) {
        t = -offset.dotProduct(relative) / speedSquared;
        if (t < 0.0f) t = 0.0f;
        if (t > lifetimeLeft) t = lifetimeLeft;
    }
    const Vector3 closest = offset + relative * t;
    return closest.dotProduct(closest) <= margin * margin;
}

void InterestManager::update(NetworkObject* object) {
    if (!object || object->isReplica()) return;
    const int type = static_cast<int>(object->getType());
    if (type != PlayerType && type != ProjectileType) return;
    Object noted;
    noted.id = object->id;
    noted.type = type;
    noted.position = object->position;
    noted.velocity = object->velocity;
    if (type == ProjectileType)
        if (auto const* shot = dynamic_cast<Projectile const*>(object)) noted.lifetimeLeft = shot->lifetime;
    note(noted);
}

void InterestManager::note(Object const& object) {
    if (object.id == 0) return;  // the team ships: every program has them
    auto found = index.find(object.id);
    if (found != index.end()) {
        objects[found->second] = object;
        return;
    }
    index.emplace(object.id, objects.size());
    objects.push_back(object);
    cellsBuilt = false;
}

void InterestManager::unnote(uint64_t id) {
    auto found = index.find(id);
    if (found == index.end()) return;
    objects[found->second].id = 0;  // skipped from now on
    index.erase(found);
    cellsBuilt = false;
}

InterestManager::CellKey InterestManager::cellOf(Vector3 const& position) const {
    return packCell(cellCoordinate(position.x, cellSize), cellCoordinate(position.y, cellSize),
                    cellCoordinate(position.z, cellSize));
}

void InterestManager::buildCells() {
    if (cellsBuilt) return;
    cells.clear();
    shots.clear();
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].id == 0) continue;
        cells[cellOf(objects[i].position)].push_back(i);
        if (objects[i].type == ProjectileType) shots.push_back(i);
    }
    cellsBuilt = true;
}

void InterestManager::nearby(Vector3 const& center, std::vector<Object const*>& out) const {
    // Cells are as wide as the leave radius: the 27 around the centre's hold
    // everything within it.
    const int64_t cx = cellCoordinate(center.x, cellSize);
    const int64_t cy = cellCoordinate(center.y, cellSize);
    const int64_t cz = cellCoordinate(center.z, cellSize);
    for (int64_t dx = -1; dx <= 1; ++dx)
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dz = -1; dz <= 1; ++dz) {
                auto found = cells.find(packCell(cx + dx, cy + dy, cz + dz));
                if (found == cells.end()) continue;
                for (size_t i : found->second)
                    if (objects[i].position.distance(center) <= dropRadius) out.push_back(&objects[i]);
            }
}

void InterestManager::watcherShip(uint32_t qport, uint64_t shipId, Vector3 const& position) {
    Receiver& receiver = receivers[qport];
    receiver.reportedShip = shipId;
    receiver.reportedPosition = position;
    receiver.reported = true;
    receiver.lastSeenFlush = flushes;
}

std::optional<uint64_t> InterestManager::shipOf(uint32_t qport) const {
    auto found = receivers.find(qport);
    if (found == receivers.end() || !found->second.reported) return std::nullopt;
    return found->second.reportedShip;
}

bool InterestManager::knows(uint32_t qport, uint64_t id) const {
    auto found = receivers.find(qport);
    return found != receivers.end() && found->second.known.count(id) != 0;
}

void InterestManager::learn(uint32_t qport, uint64_t id) { receivers[qport].known.insert(id); }

void InterestManager::forget(uint32_t qport, uint64_t id) {
    auto found = receivers.find(qport);
    if (found != receivers.end()) found->second.known.erase(id);
}

InterestManager::Change InterestManager::decide(uint32_t qport, uint64_t shipId, std::optional<Vector3> center) {
    buildCells();
    auto [entry, added] = receivers.try_emplace(qport);
    Receiver& receiver = entry->second;
    if (added) receiver.turn = nextTurn++ % ReachCheckEvery;
    receiver.lastSeenFlush = flushes;

    Change change;
    if (shipId == 0 && receiver.reported) shipId = receiver.reportedShip;
    Vector3 shipVelocity;
    if (!center && shipId != 0) {
        auto found = index.find(shipId);
        if (found != index.end()) {
            center = objects[found->second].position;
            shipVelocity = objects[found->second].velocity;
        } else if (receiver.reported && receiver.reportedShip == shipId) {
            center = receiver.reportedPosition;
        }
    } else if (center && shipId != 0) {
        auto found = index.find(shipId);
        if (found != index.end()) shipVelocity = objects[found->second].velocity;
    }

    // What stays or comes in this flush.
    std::unordered_set<uint64_t> wanted;
    if (shipId != 0 && index.count(shipId)) wanted.insert(shipId);
    const bool checkShots = (flushes + receiver.turn) % ReachCheckEvery == 0;
    if (center) {
        std::vector<Object const*> near;
        nearby(*center, near);
        for (Object const* object : near)
            if (withinRadius(object->position.distance(*center), receiver.known.count(object->id) != 0))
                wanted.insert(object->id);
        if (checkShots) {
            for (size_t i : shots) {
                Object const& shot = objects[i];
                if (shot.id == 0 ||
                    !canReach(shot.position, shot.velocity, shot.lifetimeLeft, *center, shipVelocity, ReachKeepMargin))
                    continue;
                if (canReach(shot.position, shot.velocity, shot.lifetimeLeft, *center, shipVelocity, ReachMargin) ||
                    receiver.known.count(shot.id) != 0)
                    wanted.insert(shot.id);
            }
        } else {
            // Between checks a known shot stays; an unknown one waits for the next.
            for (uint64_t id : receiver.known) {
                auto found = index.find(id);
                if (found != index.end() && objects[found->second].type == ProjectileType) wanted.insert(id);
            }
        }
    }

    for (uint64_t id : wanted)
        if (receiver.known.insert(id).second) change.enter.push_back(id);
    for (auto it = receiver.known.begin(); it != receiver.known.end();) {
        if (wanted.count(*it)) {
            ++it;
            continue;
        }
        // Still ours: tell the receiver it left. Otherwise its new controller
        // (or its removal) speaks for it.
        if (index.count(*it)) change.leave.push_back(*it);
        it = receiver.known.erase(it);
    }
    return change;
}

void InterestManager::endFlush() {
    objects.clear();
    index.clear();
    cells.clear();
    shots.clear();
    cellsBuilt = true;
    ++flushes;
    for (auto it = receivers.begin(); it != receivers.end();)
        it = flushes - it->second.lastSeenFlush > ForgetAfterFlushes ? receivers.erase(it) : std::next(it);
}
