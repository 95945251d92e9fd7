#include "Common/InterestManager/InterestManager.h"

#include "Common/GameObjects/Projectile.h"
#include "Common/PredictionManager/NetworkObject.h"

#include <algorithm>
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

float InterestManager::closestApproachSquared(Vector3 const& shot, Vector3 const& shotVelocity, float lifetimeLeft,
                                              Vector3 const& ship, Vector3 const& shipVelocity) {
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
    return closest.dotProduct(closest);
}

bool InterestManager::canReach(Vector3 const& shot, Vector3 const& shotVelocity, float lifetimeLeft,
                               Vector3 const& ship, Vector3 const& shipVelocity, float margin) {
    if (!(lifetimeLeft > 0.0f)) return false;
    return closestApproachSquared(shot, shotVelocity, lifetimeLeft, ship, shipVelocity) <= margin * margin;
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
    shots = ShotTable();
    for (size_t i = 0; i < objects.size(); ++i) {
        Object const& object = objects[i];
        if (object.id == 0) continue;
        cells[cellOf(object.position)].push_back({object.position, i});
        // A burnt-out shot reaches nobody.
        if (object.type == ProjectileType && object.lifetimeLeft > 0.0f) shots.add(object, i);
    }
    marks.assign(objects.size(), 0);
    cellsBuilt = true;
}

void InterestManager::ShotTable::add(Object const& shot, size_t objectIndex) {
    index.push_back(objectIndex);
    px.push_back(shot.position.x);
    py.push_back(shot.position.y);
    pz.push_back(shot.position.z);
    vx.push_back(shot.velocity.x);
    vy.push_back(shot.velocity.y);
    vz.push_back(shot.velocity.z);
    lifetime.push_back(shot.lifetimeLeft);
}

void InterestManager::ShotTable::approaches(Vector3 const& ship, Vector3 const& shipVelocity,
                                            std::vector<float>& out) const {
    // closestApproachSquared over the columns, in a loop without branches
    // that the compiler can vectorise: the course check of every shot for
    // every receiver is the bulk of a flush.
    const size_t count = index.size();
    out.resize(count);
    float* result = out.data();
    for (size_t k = 0; k < count; ++k) {
        const float ox = px[k] - ship.x, oy = py[k] - ship.y, oz = pz[k] - ship.z;
        const float rx = vx[k] - shipVelocity.x, ry = vy[k] - shipVelocity.y, rz = vz[k] - shipVelocity.z;
        const float speedSquared = rx * rx + ry * ry + rz * rz;
        const float along = -(ox * rx + oy * ry + oz * rz);
        // Without relative speed `along` is 0, and so is t.
        const float divisor = speedSquared > 1e-30f ? speedSquared : 1e-30f;
        const float life = lifetime[k];
        float t = along / divisor;
        t = t > 0.0f ? t : 0.0f;
        t = t < life ? t : life;
        const float cx = ox + rx * t, cy = oy + ry * t, cz = oz + rz * t;
        result[k] = cx * cx + cy * cy + cz * cz;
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

    // What stays or comes in this flush: marked with this decision's stamp.
    const uint64_t stamp = ++decisions;
    std::vector<size_t>& wanted = scratchWanted;
    wanted.clear();
    auto want = [&](size_t i) {
        if (marks[i] == stamp) return;
        marks[i] = stamp;
        wanted.push_back(i);
    };
    if (shipId != 0) {
        auto found = index.find(shipId);
        if (found != index.end()) want(found->second);
    }
    const bool checkShots = (flushes + receiver.turn) % ReachCheckEvery == 0;
    if (center) {
        // Cells are as wide as the leave radius: the 27 around the centre's
        // hold everything within it.
        const float enterSquared = enterRadius * enterRadius;
        const float dropSquared = dropRadius * dropRadius;
        const int64_t cx = cellCoordinate(center->x, cellSize);
        const int64_t cy = cellCoordinate(center->y, cellSize);
        const int64_t cz = cellCoordinate(center->z, cellSize);
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    auto cell = cells.find(packCell(cx + dx, cy + dy, cz + dz));
                    if (cell == cells.end()) continue;
                    for (CellEntry const& entry : cell->second) {
                        const float distanceSquared = entry.position.distanceSquared(*center);
                        if (distanceSquared <= enterSquared ||
                            (distanceSquared <= dropSquared && receiver.known.count(objects[entry.index].id) != 0))
                            want(entry.index);
                    }
                }
        if (checkShots) {
            const float reachSquared = ReachMargin * ReachMargin;
            const float keepSquared = ReachKeepMargin * ReachKeepMargin;
            shots.approaches(*center, shipVelocity, scratchApproaches);
            for (size_t k = 0; k < scratchApproaches.size(); ++k) {
                const float approach = scratchApproaches[k];
                if (approach > keepSquared) continue;
                const size_t i = shots.index[k];
                if (approach <= reachSquared || receiver.known.count(objects[i].id) != 0) want(i);
            }
        }
    }

    for (size_t i : wanted)
        if (receiver.known.insert(objects[i].id).second) change.enter.push_back(objects[i].id);
    for (auto it = receiver.known.begin(); it != receiver.known.end();) {
        auto found = index.find(*it);
        // No longer ours (handed over or gone): its new controller, or its
        // removal, speaks for it.
        if (found == index.end()) {
            it = receiver.known.erase(it);
            continue;
        }
        const size_t i = found->second;
        // Between course checks a known shot stays; an unknown one waits for the next.
        const bool stays = marks[i] == stamp || (center && !checkShots && objects[i].type == ProjectileType);
        if (stays) {
            ++it;
            continue;
        }
        change.leave.push_back(*it);
        it = receiver.known.erase(it);
    }
    return change;
}

void InterestManager::endFlush() {
    objects.clear();
    index.clear();
    cells.clear();
    shots = ShotTable();
    marks.clear();
    cellsBuilt = true;
    ++flushes;
    for (auto it = receivers.begin(); it != receivers.end();)
        it = flushes - it->second.lastSeenFlush > ForgetAfterFlushes ? receivers.erase(it) : std::next(it);
}
