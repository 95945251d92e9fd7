#include "Common/InterestManager/InterestManager.h"

#include "Common/GameObjects/Projectile.h"
#include "Common/PredictionManager/NetworkObject.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VELTRA_INTEREST_AVX512 1
#endif

namespace {
constexpr int PlayerType = 0;
constexpr int ProjectileType = 1;

// The grid never has more cells than this: objects spread far beyond any
// world get wider cells instead of a huge table.
constexpr int64_t MaxCells = int64_t{1} << 18;

/// The mark of a slot found near that lies within R as well.
constexpr uint32_t WithinR = uint32_t{1} << 31;  // slots stay far below it

/// Entries `begin` to `end` of the columns within `reachSquared` of the
/// centre: their slots into `nearSlot` from `near` on, marked WithinR if
/// they are within `enterSquared` too; returns the new count. It may be
/// written up to 16 places past it.
using RowScan = size_t (*)(float const* x, float const* y, float const* z, uint32_t const* slot, uint32_t begin,
                           uint32_t end, Vector3 const& center, float reachSquared, float enterSquared,
                           uint32_t* nearSlot, size_t near);

size_t scanRow(float const* x, float const* y, float const* z, uint32_t const* slot, uint32_t begin, uint32_t end,
               Vector3 const& center, float reachSquared, float enterSquared, uint32_t* nearSlot, size_t near) {
    // Without branches: every entry is written, and kept only if it lies
    // within reach.
    for (uint32_t k = begin; k < end; ++k) {
        const float dx = x[k] - center.x;
        const float dy = y[k] - center.y;
        const float dz = z[k] - center.z;
        const float distanceSquared = dx * dx + dy * dy + dz * dz;
        nearSlot[near] = slot[k] | (distanceSquared <= enterSquared ? WithinR : 0);
        near += distanceSquared <= reachSquared ? 1 : 0;
    }
    return near;
}

#ifdef VELTRA_INTEREST_AVX512
/// scanRow sixteen entries at a time: the same arithmetic lane by lane (no
/// fused multiply-adds), those within reach packed to the front of a register
/// and stored whole.
__attribute__((target("avx512f"))) size_t scanRowAvx512(float const* x, float const* y, float const* z,
                                                         uint32_t const* slot, uint32_t begin, uint32_t end,
                                                         Vector3 const& center, float reachSquared,
                                                         float enterSquared, uint32_t* nearSlot, size_t near) {
    const __m512 cx = _mm512_set1_ps(center.x);
    const __m512 cy = _mm512_set1_ps(center.y);
    const __m512 cz = _mm512_set1_ps(center.z);
    const __m512 reach = _mm512_set1_ps(reachSquared);
    const __m512 enter = _mm512_set1_ps(enterSquared);
    const __m512i withinR = _mm512_set1_epi32(static_cast<int>(WithinR));
    for (uint32_t k = begin; k < end; k += 16) {
        const uint32_t left = end - k;
        const __mmask16 lanes = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1u);
        const __m512 dx = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + k), cx);
        const __m512 dy = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, y + k), cy);
        const __m512 dz = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, z + k), cz);
        const __m512 distanceSquared =
            _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(dx, dx), _mm512_mul_ps(dy, dy)), _mm512_mul_ps(dz, dz));
        const __mmask16 kept = _mm512_mask_cmp_ps_mask(lanes, distanceSquared, reach, _CMP_LE_OQ);
        const __mmask16 inside = _mm512_mask_cmp_ps_mask(kept, distanceSquared, enter, _CMP_LE_OQ);
        const __m512i slots = _mm512_maskz_loadu_epi32(lanes, slot + k);
        _mm512_storeu_si512(nearSlot + near,
                            _mm512_maskz_compress_epi32(kept, _mm512_mask_or_epi32(slots, inside, slots, withinR)));
        near += static_cast<size_t>(__builtin_popcount(kept));
    }
    return near;
}
#endif

/// Takes out of `known` (words 0 to `words`) what is neither in `want` nor
/// in `keep`, and leaves what it took in `want` instead. Notes the first word
/// of every eight that had any in `blocks`; returns how many.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
size_t takeOut(uint64_t* __restrict known, uint64_t* __restrict want, uint64_t const* __restrict keep, size_t words,
               uint32_t* __restrict blocks) {
    size_t found = 0;
    // One block of words [from, to): noted when anything left in it. Whole
    // blocks pass a constant length, which lets the loop go wide.
    auto takeBlock = [&](size_t from, size_t to) __attribute__((always_inline)) {
        uint64_t any = 0;
        for (size_t w = from; w < to; ++w) {
            const uint64_t out = known[w] & ~want[w] & ~keep[w];
            want[w] = out;
            known[w] &= ~out;
            any |= out;
        }
        blocks[found] = static_cast<uint32_t>(from);
        found += any != 0 ? 1 : 0;
    };
    size_t block = 0;
    for (; block + 8 <= words; block += 8) takeBlock(block, block + 8);
    if (block < words) takeBlock(block, words);
    return found;
}

/// Whether this processor has the vectors the wide scans need.
bool processorHasWideVectors() {
#ifdef VELTRA_INTEREST_AVX512
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

/// The row scan for `wide` vectors.
RowScan rowScan([[maybe_unused]] bool wide) {
#ifdef VELTRA_INTEREST_AVX512
    if (wide) return scanRowAvx512;
#endif
    return scanRow;
}
}  // namespace

InterestManager::InterestManager(float radius) : enterRadius(radius), dropRadius(radius * LeaveFactor) {
    useWideVectors(true);
}

void InterestManager::useWideVectors(bool on) { shots.wide = on && processorHasWideVectors(); }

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


int64_t InterestManager::slotOf(uint64_t id) const {
    auto found = slotIndex.find(id);
    return found == slotIndex.end() ? -1 : static_cast<int64_t>(found->second);
}

uint32_t InterestManager::slotFor(uint64_t id) {
    auto [found, added] = slotIndex.try_emplace(id, 0u);
    if (!added) return found->second;
    uint32_t slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
        slotIds.push_back(0);
        slotNotedFlush.push_back(0);
    }
    slotIds[slot] = id;
    if (slotsInUse.size() <= slot / 64) slotsInUse.resize(slot / 64 + 1, 0);
    slotsInUse[slot / 64] |= uint64_t{1} << (slot % 64);
    slots[slot].position = -1;
    slotNotedFlush[slot] = flushes;
    found->second = slot;
    return slot;
}

int64_t InterestManager::positionOf(uint64_t id) const {
    const int64_t slot = slotOf(id);
    return slot < 0 ? -1 : slots[static_cast<size_t>(slot)].position;
}

void InterestManager::note(Object const& object) {
    if (object.id == 0) return;  // the team ships: every program has them
    const uint32_t slot = slotFor(object.id);
    Slot& entry = slots[slot];
    slotNotedFlush[slot] = flushes;
    if (entry.position >= 0) {
        objects[static_cast<size_t>(entry.position)] = object;
        cellsBuilt = false;
        return;
    }
    entry.position = static_cast<int32_t>(objects.size());
    objects.push_back(object);
    objectSlot.push_back(slot);
    cellsBuilt = false;
}

void InterestManager::unnote(uint64_t id) {
    const int64_t slot = slotOf(id);
    if (slot < 0) return;
    Slot& entry = slots[static_cast<size_t>(slot)];
    if (entry.position < 0) return;
    objects[static_cast<size_t>(entry.position)].id = 0;  // skipped from now on
    entry.position = -1;
    cellsBuilt = false;
}

int InterestManager::Grid::cellIndexOf(float value, float min, int dim) const {
    // Not a number, or beyond the box: the nearest cell (the distance test
    // decides anyway). Within it, the whole part is the cell.
    const float cellNumber = (value - min) * inverse;
    if (!(cellNumber >= 0.0f)) return 0;
    if (!(cellNumber < static_cast<float>(dim))) return dim - 1;
    return static_cast<int>(cellNumber);
}

void InterestManager::buildCells() {
    if (cellsBuilt) return;
    shots.clear();
    // The box around this tick's objects (finite coordinates only).
    const float infinity = std::numeric_limits<float>::infinity();
    float lo[3] = {infinity, infinity, infinity}, hi[3] = {-infinity, -infinity, -infinity};
    for (Object const& object : objects) {
        if (object.id == 0) continue;
        const float c[3] = {object.position.x, object.position.y, object.position.z};
        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    if (!(lo[0] <= hi[0]))
        for (int a = 0; a < 3; ++a) lo[a] = hi[a] = 0.0f;
    // Where rows are scanned sixteen entries at a time, cells as wide as the
    // leave radius: a query scans a few long rows, and the cost is in the
    // rows more than in their entries. Else half as wide: the cells a query
    // visits hold little beyond it.
    float cell = std::max(shots.wide ? dropRadius : dropRadius / 2.0f, 1.0f);
    int64_t dims[3];
    for (;;) {
        int64_t total = 1;
        for (int a = 0; a < 3; ++a) {
            const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
            const double cells = std::floor(extent / cell) + 1.0;
            dims[a] = cells > static_cast<double>(MaxCells) ? MaxCells + 1 : static_cast<int64_t>(cells);
            total = std::min<int64_t>(total * dims[a], MaxCells + 1);
        }
        if (total <= MaxCells) break;
        cell *= 2.0f;
    }
    grid.minX = lo[0];
    grid.minY = lo[1];
    grid.minZ = lo[2];
    grid.cell = cell;
    grid.inverse = 1.0f / cell;
    grid.dimX = static_cast<int>(dims[0]);
    grid.dimY = static_cast<int>(dims[1]);
    grid.dimZ = static_cast<int>(dims[2]);
    const size_t cellCount = static_cast<size_t>(dims[0] * dims[1] * dims[2]);

    // Counting sort of the objects by cell, kept in columns.
    std::vector<uint32_t>& cellOfObject = scratchCellOf;
    cellOfObject.resize(objects.size());
    grid.start.assign(cellCount + 1, 0);
    size_t flying = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        Object const& object = objects[i];
        if (object.id == 0) continue;
        const int cx = grid.cellIndexOf(object.position.x, grid.minX, grid.dimX);
        const int cy = grid.cellIndexOf(object.position.y, grid.minY, grid.dimY);
        const int cz = grid.cellIndexOf(object.position.z, grid.minZ, grid.dimZ);
        const uint32_t c = static_cast<uint32_t>((cz * grid.dimY + cy) * grid.dimX + cx);
        cellOfObject[i] = c;
        ++grid.start[c + 1];
        // A burnt-out shot reaches nobody.
        flying += object.type == ProjectileType && object.lifetimeLeft > 0.0f ? 1 : 0;
    }
    shots.resize(flying);
    for (size_t c = 0; c < cellCount; ++c) grid.start[c + 1] += grid.start[c];
    const size_t count = grid.start[cellCount];
    grid.x.resize(count);
    grid.y.resize(count);
    grid.z.resize(count);
    grid.object.resize(count);
    grid.slot.resize(count);
    notedSlots.assign((slots.size() + 63) / 64, 0);
    shotSlots.assign(notedSlots.size(), 0);
    std::vector<uint32_t>& next = scratchNext;
    next.assign(grid.start.begin(), grid.start.end() - 1);
    size_t shot = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        Object const& object = objects[i];
        if (object.id == 0) continue;
        const uint32_t at = next[cellOfObject[i]]++;
        grid.x[at] = object.position.x;
        grid.y[at] = object.position.y;
        grid.z[at] = object.position.z;
        grid.object[at] = static_cast<uint32_t>(i);
        const uint32_t slot = objectSlot[i];
        grid.slot[at] = slot;
        slots[slot].entry = at;
        notedSlots[slot / 64] |= uint64_t{1} << (slot % 64);
        if (object.type != ProjectileType) continue;
        shotSlots[slot / 64] |= uint64_t{1} << (slot % 64);
        if (object.lifetimeLeft > 0.0f) shots.set(shot++, object, at);
    }
    cellsBuilt = true;
}

size_t InterestManager::findNear(Vector3 const& center) {
    if (!std::isfinite(center.x) || !std::isfinite(center.y) || !std::isfinite(center.z)) return 0;
    if (grid.object.empty()) return 0;
    const float dropSquared = dropRadius * dropRadius;
    // A cell is skipped when its box lies beyond the leave radius. The boxes
    // are widened a little, so that no object that the float arithmetic of
    // the cell numbers put in a neighbouring cell is lost.
    const double reachSquared = static_cast<double>(dropRadius) * static_cast<double>(dropRadius);
    const double cell = grid.cell;
    const double slack = cell * 1e-3 + 1e-5 * (std::fabs(static_cast<double>(grid.minX)) +
                                               std::fabs(static_cast<double>(grid.minY)) +
                                               std::fabs(static_cast<double>(grid.minZ)) +
                                               cell * (grid.dimX + grid.dimY + grid.dimZ));
    auto gap = [cell, slack](double c, double min, int index) {
        const double lo = min + cell * index - slack;
        const double hi = min + cell * (index + 1) + slack;
        return c < lo ? lo - c : (c > hi ? c - hi : 0.0);
    };
    const float span = dropRadius + static_cast<float>(slack);
    const int x0 = grid.cellIndexOf(center.x - span, grid.minX, grid.dimX);
    const int x1 = grid.cellIndexOf(center.x + span, grid.minX, grid.dimX);
    const int y0 = grid.cellIndexOf(center.y - span, grid.minY, grid.dimY);
    const int y1 = grid.cellIndexOf(center.y + span, grid.minY, grid.dimY);
    const int z0 = grid.cellIndexOf(center.z - span, grid.minZ, grid.dimZ);
    const int z1 = grid.cellIndexOf(center.z + span, grid.minZ, grid.dimZ);
    // Entries within the leave radius: at most every entry, plus what a row
    // scan writes past the last kept.
    const RowScan scan = rowScan(shots.wide);
    grid.nearSlot.resize(grid.object.size() + 16);
    uint32_t* nearSlot = grid.nearSlot.data();
    size_t near = 0;
    // The squared gaps per axis, and the cells of each row that pass lie
    // side by side, so each row's entries are one run of the columns.
    const int spanX = x1 - x0 + 1, spanY = y1 - y0 + 1, spanZ = z1 - z0 + 1;
    grid.gaps.resize(static_cast<size_t>(spanX + spanY + spanZ));
    double* gapX = grid.gaps.data();
    double* gapY = gapX + spanX;
    double* gapZ = gapY + spanY;
    for (int i = 0; i < spanX; ++i) gapX[i] = gap(center.x, grid.minX, x0 + i), gapX[i] *= gapX[i];
    for (int i = 0; i < spanY; ++i) gapY[i] = gap(center.y, grid.minY, y0 + i), gapY[i] *= gapY[i];
    for (int i = 0; i < spanZ; ++i) gapZ[i] = gap(center.z, grid.minZ, z0 + i), gapZ[i] *= gapZ[i];
    for (int iz = 0; iz < spanZ; ++iz) {
        if (gapZ[iz] > reachSquared) continue;
        for (int iy = 0; iy < spanY; ++iy) {
            const double left = reachSquared - gapZ[iz] - gapY[iy];
            if (left < 0.0) continue;
            int first = 0, last = spanX - 1;
            while (first <= last && gapX[first] > left) ++first;
            while (last >= first && gapX[last] > left) --last;
            if (first > last) continue;
            const size_t row = static_cast<size_t>(((z0 + iz) * grid.dimY + (y0 + iy)) * grid.dimX + x0);
            near = scan(grid.x.data(), grid.y.data(), grid.z.data(), grid.slot.data(),
                        grid.start[row + static_cast<size_t>(first)], grid.start[row + static_cast<size_t>(last) + 1],
                        center, dropSquared, enterRadius * enterRadius, nearSlot, near);
        }
    }
    return near;
}

void InterestManager::ShotTable::resize(size_t count) {
    for (auto* column : {&px, &py, &pz, &vx, &vy, &vz, &lifetime}) column->resize(count);
    entry.resize(count);
}

void InterestManager::ShotTable::set(size_t k, Object const& shot, uint32_t gridEntry) {
    entry[k] = gridEntry;
    px[k] = shot.position.x;
    py[k] = shot.position.y;
    pz[k] = shot.position.z;
    vx[k] = shot.velocity.x;
    vy[k] = shot.velocity.y;
    vz[k] = shot.velocity.z;
    lifetime[k] = shot.lifetimeLeft;
}

namespace {
/// A shot passes within `margin` of the ship only if the line of its
/// course relative to the ship does: |o x r|^2 <= margin^2 |r|^2 for its
/// offset o and relative velocity r, whatever time it has left; and one
/// flying away (o . r > 0) only if it is that near now. The bound is
/// widened by a unit and by a share of |o|^2 that covers the rounding of the
/// cross product and of the exact check's float arithmetic at any scale;
/// courses with almost no relative speed are never left out.
constexpr float BoundShare = 1e-5f;
constexpr float BoundMinSpeedSquared = 1e-20f;
float boundOf(float within) {
    const double margin = std::sqrt(static_cast<double>(within)) + 1.0;
    return static_cast<float>(margin * margin);
}
}  // namespace

// Where the processor has AVX-512 the loops run sixteen shots wide, where it
// has AVX2 eight, else four (chosen when the program starts). Not under
// ThreadSanitizer, whose run-time is not up yet when the choice is made at
// load time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
uint32_t InterestManager::ShotTable::mayPass(Vector3 const& ship, Vector3 const& shipVelocity, size_t begin,
                                             size_t end, float within, uint8_t* maybe) const {
    // In loops without branches that the compiler can vectorise: every shot
    // is bounded for every receiver whose course check is due.
    // The columns and the marks do not overlap: said, so that the compiler
    // does not check it chunk by chunk.
    float const* __restrict const pxs = px.data();
    float const* __restrict const pys = py.data();
    float const* __restrict const pzs = pz.data();
    float const* __restrict const vxs = vx.data();
    float const* __restrict const vys = vy.data();
    float const* __restrict const vzs = vz.data();
    uint8_t* __restrict const marks = maybe - begin;
    const float sx = ship.x, sy = ship.y, sz = ship.z;
    const float svx = shipVelocity.x, svy = shipVelocity.y, svz = shipVelocity.z;
    const float bound = boundOf(within);
    uint32_t chunks = 0;
    for (size_t chunkBegin = begin, chunk = 0; chunkBegin < end; chunkBegin += Chunk, ++chunk) {
        const size_t chunkEnd = std::min(end, chunkBegin + Chunk);
        int count = 0;
        for (size_t k = chunkBegin; k < chunkEnd; ++k) {
            const float ox = pxs[k] - sx, oy = pys[k] - sy, oz = pzs[k] - sz;
            const float rx = vxs[k] - svx, ry = vys[k] - svy, rz = vzs[k] - svz;
            const float oo = ox * ox + oy * oy + oz * oz;
            const float rr = rx * rx + ry * ry + rz * rz;
            const float orr = ox * rx + oy * ry + oz * rz;
            // |o x r|^2 = oo rr - orr^2 beyond rr (bound + share oo):
            const bool out = ((rr * (oo * (1.0f - BoundShare) - bound) > orr * orr) | ((orr > 0.0f) & (oo > bound))) &
                             (rr > BoundMinSpeedSquared);
            marks[k] = out ? 0 : 1;
            count += out ? 0 : 1;
        }
        if (count != 0) chunks |= uint32_t{1} << chunk;
    }
    return chunks;
}

float InterestManager::ShotTable::approach(Vector3 const& ship, Vector3 const& shipVelocity, size_t k) const {
    // The lanes' arithmetic: closestApproachSquared with the division kept
    // off zero instead of a branch.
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
    return cx * cx + cy * cy + cz * cz;
}

namespace {
#ifdef VELTRA_INTEREST_AVX512
/// The course checks sixteen shots at a time: the bound of
/// ShotTable::mayPass (with fused multiply-adds: it only has to be wide
/// enough), then, for the few lanes it keeps, ShotTable::approach lane by
/// lane (no fused multiply-adds, the same clamps), keeping only the shots
/// within `within`.
__attribute__((target("avx512f"))) void collectCloseAvx512(
    float const* px, float const* py, float const* pz, float const* vx, float const* vy, float const* vz,
    float const* lifetime, Vector3 const& ship, Vector3 const& shipVelocity, size_t begin, size_t end, float within,
    std::vector<std::pair<uint32_t, float>>& close) {
    const __m512 sx = _mm512_set1_ps(ship.x), sy = _mm512_set1_ps(ship.y), sz = _mm512_set1_ps(ship.z);
    const __m512 svx = _mm512_set1_ps(shipVelocity.x), svy = _mm512_set1_ps(shipVelocity.y),
                 svz = _mm512_set1_ps(shipVelocity.z);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 tiny = _mm512_set1_ps(1e-30f);
    const __m512 limit = _mm512_set1_ps(within);
    const __m512 bound = _mm512_set1_ps(boundOf(within));
    const __m512 keep = _mm512_set1_ps(1.0f - BoundShare);
    const __m512 minSpeedSquared = _mm512_set1_ps(BoundMinSpeedSquared);
    for (size_t k = begin; k < end; k += 16) {
        const size_t left = end - k;
        const __mmask16 lanes = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1u);
        const __m512 ox = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, px + k), sx);
        const __m512 oy = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, py + k), sy);
        const __m512 oz = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, pz + k), sz);
        const __m512 rx = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, vx + k), svx);
        const __m512 ry = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, vy + k), svy);
        const __m512 rz = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, vz + k), svz);
        const __m512 oo = _mm512_fmadd_ps(oz, oz, _mm512_fmadd_ps(oy, oy, _mm512_mul_ps(ox, ox)));
        const __m512 rr = _mm512_fmadd_ps(rz, rz, _mm512_fmadd_ps(ry, ry, _mm512_mul_ps(rx, rx)));
        const __m512 orr = _mm512_fmadd_ps(oz, rz, _mm512_fmadd_ps(oy, ry, _mm512_mul_ps(ox, rx)));
        // |o x r|^2 = oo rr - orr^2 beyond rr (bound + share oo):
        const __m512 beyond = _mm512_mul_ps(rr, _mm512_fmsub_ps(oo, keep, bound));
        const __m512 square = _mm512_mul_ps(orr, orr);
        const __mmask16 away = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(orr, zero, _CMP_GT_OQ), oo, bound,
                                                       _CMP_GT_OQ);
        const __mmask16 out = _mm512_cmp_ps_mask(rr, minSpeedSquared, _CMP_GT_OQ) &
                              (_mm512_cmp_ps_mask(beyond, square, _CMP_GT_OQ) | away);
        const __mmask16 maybe = lanes & static_cast<__mmask16>(~out);
        if (maybe == 0) continue;
        const __m512 speedSquared =
            _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(rx, rx), _mm512_mul_ps(ry, ry)), _mm512_mul_ps(rz, rz));
        const __m512 dot =
            _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(ox, rx), _mm512_mul_ps(oy, ry)), _mm512_mul_ps(oz, rz));
        const __m512 life = _mm512_maskz_loadu_ps(lanes, lifetime + k);
        const __m512 along = _mm512_sub_ps(zero, dot);
        const __m512 divisor =
            _mm512_mask_blend_ps(_mm512_cmp_ps_mask(speedSquared, tiny, _CMP_GT_OQ), tiny, speedSquared);
        __m512 t = _mm512_div_ps(along, divisor);
        t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, zero, _CMP_GT_OQ), zero, t);
        t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, life, _CMP_LT_OQ), life, t);
        const __m512 cx = _mm512_add_ps(ox, _mm512_mul_ps(rx, t));
        const __m512 cy = _mm512_add_ps(oy, _mm512_mul_ps(ry, t));
        const __m512 cz = _mm512_add_ps(oz, _mm512_mul_ps(rz, t));
        const __m512 approach =
            _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(cx, cx), _mm512_mul_ps(cy, cy)), _mm512_mul_ps(cz, cz));
        unsigned found = _mm512_mask_cmp_ps_mask(maybe, approach, limit, _CMP_LE_OQ);
        if (found == 0) continue;
        alignas(64) float values[16];
        _mm512_store_ps(values, approach);
        for (; found != 0; found &= found - 1) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(found));
            close.push_back({static_cast<uint32_t>(k + lane), values[lane]});
        }
    }
}
#endif
}  // namespace

void InterestManager::ShotTable::collectClose(Vector3 const& ship, Vector3 const& shipVelocity, size_t begin,
                                              size_t end, float within,
                                              std::vector<std::pair<uint32_t, float>>& close) const {
#ifdef VELTRA_INTEREST_AVX512
    if (wide) {
        collectCloseAvx512(px.data(), py.data(), pz.data(), vx.data(), vy.data(), vz.data(), lifetime.data(), ship,
                           shipVelocity, begin, end, within, close);
        return;
    }
#endif
    uint8_t maybe[Block];
    const uint32_t chunks = mayPass(ship, shipVelocity, begin, end, within, maybe);
    for (size_t chunk = 0; chunk * Chunk < end - begin; ++chunk) {
        if (!(chunks & (uint32_t{1} << chunk))) continue;
        const size_t from = begin + chunk * Chunk;
        const size_t to = std::min(end, from + Chunk);
        for (size_t k = from; k < to; ++k) {
            if (!maybe[k - begin]) continue;
            const float value = approach(ship, shipVelocity, k);
            if (value <= within) close.push_back({static_cast<uint32_t>(k), value});
        }
    }
}

void InterestManager::ShotTable::clear() {
    for (auto* column : {&px, &py, &pz, &vx, &vy, &vz, &lifetime}) column->clear();
    entry.clear();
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
    if (found == receivers.end()) return false;
    const int64_t slot = slotOf(id);
    return slot >= 0 && contains(found->second.known, static_cast<size_t>(slot));
}

void InterestManager::learn(uint32_t qport, uint64_t id) {
    const uint32_t slot = slotFor(id);
    SlotSet& known = receivers[qport].known;
    if (known.size() <= slot / 64) known.resize(slot / 64 + 1, 0);
    known[slot / 64] |= uint64_t{1} << (slot % 64);
}

void InterestManager::forget(uint32_t qport, uint64_t id) {
    auto found = receivers.find(qport);
    const int64_t slot = slotOf(id);
    if (found == receivers.end() || slot < 0) return;
    SlotSet& known = found->second.known;
    const size_t word = static_cast<size_t>(slot) / 64;
    if (word < known.size()) known[word] &= ~(uint64_t{1} << (slot % 64));
}

InterestManager::Change InterestManager::decide(uint32_t qport, uint64_t shipId, std::optional<Vector3> center) {
    std::vector<Change> changes = decideAll({Request{qport, shipId, center}});
    return std::move(changes.front());
}

std::vector<InterestManager::Change> InterestManager::decideAll(std::vector<Request> const& requests) {
    std::vector<Change> changes;
    decideAll(requests, changes);
    return changes;
}

void InterestManager::decideAll(std::vector<Request> const& requests, std::vector<Change>& changes) {
    changes.resize(requests.size());
    for (Change& change : changes) {
        change.enter.clear();
        change.leave.clear();
        change.dropped.clear();
    }
    if (requests.empty()) return;
    // A receiver asked for twice must see its first decision in its second:
    // such a batch is decided one by one.
    {
        std::vector<uint32_t> qports;
        qports.reserve(requests.size());
        for (Request const& request : requests) qports.push_back(request.qport);
        std::sort(qports.begin(), qports.end());
        if (std::adjacent_find(qports.begin(), qports.end()) != qports.end()) {
            for (size_t r = 0; r < requests.size(); ++r)
                changes[r] = std::move(decideAll({requests[r]}).front());
            return;
        }
    }
    buildCells();
    {
        const size_t words = (slots.size() + 63) / 64;
        notedSlots.resize(words, 0);  // slots made since the cells were built are not noted
        shotSlots.resize(words, 0);
        slotsInUse.resize(words, 0);
        noSlots.assign(words, 0);
        goneWords.clear();
        for (size_t word = 0; word < words; ++word)
            if ((slotsInUse[word] & ~notedSlots[word]) != 0) goneWords.push_back(static_cast<uint32_t>(word));
    }

    // Who each request is for, where its centre is and whether its course
    // check is due (receivers take turns by qport: a server hands qports out
    // in sequence, so its clients spread evenly over the flushes).
    std::vector<Resolved>& resolved = scratchResolved;  // kept, with the room of its lists
    if (resolved.size() < requests.size()) resolved.resize(requests.size());
    for (size_t r = 0; r < requests.size(); ++r) {
        Request const& request = requests[r];
        Resolved& out = resolved[r];
        out.shipVelocity = Vector3();
        out.closeShots.clear();
        Receiver& receiver = receivers[request.qport];
        receiver.lastSeenFlush = flushes;
        out.receiver = &receiver;
        uint64_t shipId = request.shipId;
        std::optional<Vector3> center = request.center;
        if (shipId == 0 && receiver.reported) shipId = receiver.reportedShip;
        out.shipPosition = shipId != 0 ? positionOf(shipId) : -1;
        if (out.shipPosition >= 0) out.shipVelocity = objects[static_cast<size_t>(out.shipPosition)].velocity;
        if (!center && shipId != 0) {
            if (out.shipPosition >= 0) {
                center = objects[static_cast<size_t>(out.shipPosition)].position;
            } else if (receiver.reported && receiver.reportedShip == shipId) {
                center = receiver.reportedPosition;
                out.shipVelocity = Vector3();
            }
        }
        out.center = center;
        out.checkShots = (flushes + request.qport) % ReachCheckEvery == 0;
    }

    // The course checks of all receivers whose turn it is, block of shots by
    // block: each block is read from memory once for all of them, not once
    // for each. Only shots passing within the keep margin are kept.
    std::vector<size_t> checking;
    for (size_t r = 0; r < requests.size(); ++r)
        if (resolved[r].center && resolved[r].checkShots) checking.push_back(r);
    const float keepSquared = ReachKeepMargin * ReachKeepMargin;
    if (!checking.empty() && !shots.entry.empty()) {
        const size_t count = shots.entry.size();
        for (size_t begin = 0; begin < count; begin += ShotTable::Block) {
            const size_t end = std::min(count, begin + ShotTable::Block);
            for (size_t r : checking)
                shots.collectClose(*resolved[r].center, resolved[r].shipVelocity, begin, end, keepSquared,
                                   resolved[r].closeShots);
        }
    }

    // The rest receiver by receiver, those near each other one after the
    // other, so that the cells they look at are still in the cache.
    // Cell (fewer than 2^32) and request, one number each.
    std::vector<uint64_t>& byCell = scratchByCell;
    byCell.clear();
    for (size_t r = 0; r < requests.size(); ++r) {
        uint64_t key = 0;
        if (Vector3 const* c = resolved[r].center ? &*resolved[r].center : nullptr) {
            const uint64_t cx = static_cast<uint64_t>(grid.cellIndexOf(c->x, grid.minX, grid.dimX));
            const uint64_t cy = static_cast<uint64_t>(grid.cellIndexOf(c->y, grid.minY, grid.dimY));
            const uint64_t cz = static_cast<uint64_t>(grid.cellIndexOf(c->z, grid.minZ, grid.dimZ));
            key = (cz * static_cast<uint64_t>(grid.dimY) + cy) * static_cast<uint64_t>(grid.dimX) + cx;
        }
        byCell.push_back(key << 32 | r);
    }
    std::sort(byCell.begin(), byCell.end());
    for (size_t n = 0; n < byCell.size(); ++n) {
        // What the next receiver knows is read from its start to its end:
        // fetch it while this one is decided.
        if (n + 1 < byCell.size()) {
            SlotSet const& next = resolved[byCell[n + 1] & 0xffffffffu].receiver->known;
            char const* bytes = reinterpret_cast<char const*>(next.data());
            const size_t size = next.size() * sizeof(uint64_t);
            for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
        }
        const size_t r = byCell[n] & 0xffffffffu;
        decideOne(resolved[r], changes[r]);
    }
}

void InterestManager::decideOne(Resolved& request, Change& change) {
    Receiver& receiver = *request.receiver;
    const int64_t shipPosition = request.shipPosition;
    const size_t words = (slots.size() + 63) / 64;
    SlotSet& known = receiver.known;
    known.resize(words, 0);

    // What it knows that was not noted this tick is no longer ours (what it
    // knows is in use).
    for (const uint32_t word : goneWords) {
        uint64_t gone = known[word] & ~notedSlots[word];
        if (gone == 0) continue;
        known[word] &= notedSlots[word];
        for (; gone != 0; gone &= gone - 1)
            change.dropped.push_back(slotIds[word * 64 + static_cast<size_t>(__builtin_ctzll(gone))]);
    }

    // What stays or comes in this flush, and of it what it did not know
    // (slots).
    SlotSet& wanted = scratchWanted;  // clear between decisions
    if (wanted.size() < words) wanted.resize(words, 0);
    uint64_t* const want = wanted.data();
    uint64_t* const knew = known.data();
    std::vector<uint32_t>& entering = scratchEntering;
    entering.clear();
    if (shipPosition >= 0) {
        const uint32_t slot = objectSlot[static_cast<size_t>(shipPosition)];
        const uint64_t bit = uint64_t{1} << (slot % 64);
        want[slot / 64] |= bit;
        // Known from here on, so that it does not come in twice.
        if (!(knew[slot / 64] & bit)) entering.push_back(slot), knew[slot / 64] |= bit;
    }
    if (request.center) {
        // All that is near stays if known (it is within the leave radius),
        // and comes in if within R. Without branches.
        const size_t near = findNear(*request.center);
        const size_t had = entering.size();
        entering.resize(had + near);
        uint32_t* const out = entering.data() + had;
        size_t added = 0;
        const float enterSquared = enterRadius * enterRadius;
        uint32_t const* const nearSlot = grid.nearSlot.data();
        for (size_t n = 0; n < near; ++n) {
            const uint32_t slot = nearSlot[n] & ~WithinR;
            const size_t word = slot / 64;
            const uint64_t bit = uint64_t{1} << (slot % 64);
            want[word] |= bit;
            out[added] = slot;
            added += (nearSlot[n] >> 31) & ((knew[word] & bit) == 0) ? 1 : 0;
        }
        entering.resize(had + added);
        // Shots passing within the keep margin stay if known, and those
        // within the reach margin come in (unless they did as near).
        const float reachSquared = ReachMargin * ReachMargin;
        Vector3 const& center = *request.center;
        for (auto const& [k, approach] : request.closeShots) {
            const uint32_t e = shots.entry[k];
            const uint32_t slot = grid.slot[e];
            const uint64_t bit = uint64_t{1} << (slot % 64);
            if (knew[slot / 64] & bit) {
                want[slot / 64] |= bit;
                continue;
            }
            if (!(approach <= reachSquared)) continue;
            want[slot / 64] |= bit;
            // The distance as the row scans work it out.
            const float dx = grid.x[e] - center.x, dy = grid.y[e] - center.y, dz = grid.z[e] - center.z;
            if (!(dx * dx + dy * dy + dz * dz <= enterSquared)) entering.push_back(slot);
        }
    }

    // Left: known, not wanted, and not a shot kept between course checks.
    const bool keepShots = request.center && !request.checkShots;
    std::vector<uint32_t>& leaving = scratchLeaving;
    leaving.clear();
    scratchBlocks.resize(words / 8 + 1);
    const size_t blocks =
        takeOut(knew, want, keepShots ? shotSlots.data() : noSlots.data(), words, scratchBlocks.data());
    for (size_t b = 0; b < blocks; ++b) {
        const size_t from = scratchBlocks[b];
        for (size_t word = from; word < std::min(words, from + 8); ++word) {
            for (uint64_t bits = want[word]; bits != 0; bits &= bits - 1)
                leaving.push_back(
                    static_cast<uint32_t>(slots[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))].position));
            want[word] = 0;
        }
    }
    std::sort(leaving.begin(), leaving.end());
    change.leave.reserve(leaving.size());
    for (uint32_t i : leaving) change.leave.push_back(objects[i].id);

    // Entered: the own ship first, then in noted order.
    for (uint32_t& i : entering) i = static_cast<uint32_t>(slots[i].position);
    const size_t first = shipPosition >= 0 && !entering.empty() &&
                                 entering.front() == static_cast<uint32_t>(shipPosition)
                             ? 1
                             : 0;
    std::sort(entering.begin() + static_cast<std::ptrdiff_t>(first), entering.end());
    change.enter.reserve(entering.size());
    for (uint32_t i : entering) {
        change.enter.push_back(objects[i].id);
        const uint32_t slot = objectSlot[i];
        known[slot / 64] |= uint64_t{1} << (slot % 64);
    }
}

void InterestManager::endFlush() {
    // Slots of objects not noted in this flush are freed, and forgotten by
    // every receiver: one by one if they are few, else by keeping only the
    // slots in use.
    std::vector<uint32_t> freed;
    for (uint32_t slot = 0; slot < slots.size(); ++slot) {
        Slot& entry = slots[slot];
        entry.position = -1;
        if (slotIds[slot] == 0 || slotNotedFlush[slot] == flushes) continue;
        slotIndex.erase(slotIds[slot]);
        slotIds[slot] = 0;
        slotsInUse[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        freeSlots.push_back(slot);
        freed.push_back(slot);
    }
    const size_t words = (slots.size() + 63) / 64;
    if (freed.size() * 4 > words) {
        SlotSet inUse(words, 0);
        for (size_t slot = 0; slot < slots.size(); ++slot)
            if (slotIds[slot] != 0) inUse[slot / 64] |= uint64_t{1} << (slot % 64);
        for (auto& [qport, receiver] : receivers)
            for (size_t word = 0; word < receiver.known.size(); ++word) receiver.known[word] &= inUse[word];
    } else if (!freed.empty()) {
        for (auto& [qport, receiver] : receivers)
            for (uint32_t slot : freed)
                if (slot / 64 < receiver.known.size()) receiver.known[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    }
    objects.clear();
    objectSlot.clear();
    shots.clear();
    grid.object.clear();
    grid.slot.clear();
    notedSlots.clear();
    shotSlots.clear();
    cellsBuilt = true;
    ++flushes;
    for (auto it = receivers.begin(); it != receivers.end();)
        it = flushes - it->second.lastSeenFlush > ForgetAfterFlushes ? receivers.erase(it) : std::next(it);
}
