#include "Common/Collision/CollisionHandler.h"

#include "Common/Collision/CollisionObject.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// One collidable object with its sphere copied out, so the inner loop of the
// pass reads a flat array instead of chasing three pointers per pair.
struct Entry {
    float x, y, z, radius;
    CollisionObject* object;
};

void gather(std::list<Transform*> const& list, std::vector<Entry>& out) {
    out.clear();
    out.reserve(list.size());
    for (Transform* t : list) {
        auto* c = dynamic_cast<CollisionObject*>(t);
        if (!c) continue;
        Sphere const* s = c->getSphere();
        if (!s) continue;
        out.push_back(Entry{s->center->x, s->center->y, s->center->z, s->radius, c});
    }
}

// Coordinates and radii up to this size square and add up without overflow
// in the pair test; anything larger, infinite or not a number is "wild".
constexpr float TameLimit = 1e18f;

bool tame(Entry const& e) {
    // Written so that NaN fails every comparison and is not tame.
    return std::fabs(e.x) <= TameLimit && std::fabs(e.y) <= TameLimit && std::fabs(e.z) <= TameLimit &&
           std::fabs(e.radius) <= TameLimit;
}

/// The objects of a pass's second list by x, so that each object of the first
/// meets only those whose x is within its reach. Wild objects (a coordinate
/// or radius that is not a number, infinite or beyond TameLimit) have no place
/// in the order: they are candidates for every object, as are all objects for
/// a wild one.
class SweepByX {
public:
    /// Orders `entries`, keeping the room of the last order.
    void build(std::vector<Entry> const& entries) {
        count = entries.size();
        order.clear();
        xs.clear();
        wild.clear();
        widest = 0.0;
        for (uint32_t i = 0; i < entries.size(); ++i) {
            Entry const& e = entries[i];
            if (!tame(e)) {
                wild.push_back(i);
                continue;
            }
            order.push_back(i);
            widest = std::max(widest, static_cast<double>(std::fabs(e.radius)));
        }
        std::sort(order.begin(), order.end(), [&](uint32_t l, uint32_t r) { return entries[l].x < entries[r].x; });
        xs.reserve(order.size());
        for (uint32_t i : order) xs.push_back(entries[i].x);
    }

    /// Indices of every entry `a` might touch, ascending (the order of the
    /// list). The window is wider than any reach by a margin for the float
    /// rounding of the exact test, which decides.
    void candidatesFor(Entry const& a, std::vector<uint32_t>& out) const {
        out.clear();
        if (!tame(a)) {
            for (uint32_t i = 0; i < count; ++i) out.push_back(i);
            return;
        }
        const double reach = (std::fabs(static_cast<double>(a.radius)) + widest) * (1.0 + 1e-4) + 1e-3;
        const auto lo = std::lower_bound(xs.begin(), xs.end(), static_cast<double>(a.x) - reach,
                                         [](float x, double bound) { return x < bound; });
        const auto hi = std::upper_bound(lo, xs.end(), static_cast<double>(a.x) + reach,
                                         [](double bound, float x) { return bound < x; });
        for (auto it = lo; it != hi; ++it) out.push_back(order[static_cast<size_t>(it - xs.begin())]);
        out.insert(out.end(), wild.begin(), wild.end());
        std::sort(out.begin(), out.end());
    }

private:
    size_t count = 0;
    std::vector<uint32_t> order;  ///< tame entries by x
    std::vector<float> xs;        ///< their x, in that order
    std::vector<uint32_t> wild;   ///< the others
    double widest = 0.0;          ///< largest |radius| of the tame entries
};

/// What a pass works in, kept from pass to pass so that the server's 30
/// passes a second do not allocate (the objects' arrays are tens of
/// kilobytes). A pass started from within a pass's responses gets its own.
struct PassScratch {
    std::vector<Entry> ones, others;
    SweepByX sweep;
    std::vector<uint32_t> near;
    bool busy = false;
};

}  // namespace

void CollisionHandler::handleCollissionsBetween(std::list<Transform*>* first,
                                                std::list<Transform*>* second) {
    if (!first || !second) return;

    thread_local PassScratch kept;
    PassScratch own;
    PassScratch& scratch = kept.busy ? own : kept;
    struct Busy {
        PassScratch& s;
        explicit Busy(PassScratch& scratch) : s(scratch) { s.busy = true; }
        ~Busy() { s.busy = false; }
    } const busy(scratch);

    // Snapshots also keep the pass well defined should a response attach objects.
    std::vector<Entry>& ones = scratch.ones;
    std::vector<Entry>& others = scratch.others;
    gather(*first, ones);
    gather(*second, others);

    // Every pair is met in list order, as a pass over all of them would; the
    // sweep only leaves out pairs too far apart along x to touch.
    SweepByX& sweep = scratch.sweep;
    sweep.build(others);
    std::vector<uint32_t>& near = scratch.near;
    for (Entry const& a : ones) {
        sweep.candidatesFor(a, near);
        for (uint32_t k : near) {
            Entry const& b = others[k];
            const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            const float reach = a.radius + b.radius;
            if (reach * reach < dx * dx + dy * dy + dz * dz) continue;
            // The snapshot only preselects: an earlier response may have moved
            // either object, so the live spheres decide.
            if (!a.object->collidesWith(*b.object)) continue;
            a.object->collisionResponse(b.object);
            b.object->collisionResponse(a.object);
        }
    }
}

void CollisionHandler::handleServerCollisions(SceneGraph& scene, bool collideAll) {
    auto* players = scene.getListOfType(SceneGraphType::Player);
    auto* ships = scene.getListOfType(SceneGraphType::Ship);
    auto* projectiles = scene.getListOfType(SceneGraphType::Projectile);
    handleCollissionsBetween(players, projectiles);
    handleCollissionsBetween(ships, projectiles);
    if (collideAll) {
        handleCollissionsBetween(projectiles, projectiles);
        handleCollissionsBetween(players, players);
    }
}
