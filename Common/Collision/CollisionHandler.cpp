#include "Common/Collision/CollisionHandler.h"

#include "Common/Collision/CollisionObject.h"
#include "Common/Scene/SceneGraph.h"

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

}  // namespace

void CollisionHandler::handleCollissionsBetween(std::list<Transform*>* first,
                                                std::list<Transform*>* second) {
    if (!first || !second) return;

    // Snapshots also keep the pass well defined should a response attach objects.
    std::vector<Entry> ones, others;
    gather(*first, ones);
    gather(*second, others);

    for (Entry const& a : ones) {
        for (Entry const& b : others) {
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
