#include "Common/Collision/CollisionHandler.h"

#include "Common/Collision/CollisionObject.h"

#include <vector>

void CollisionHandler::handleCollissionsBetween(std::list<Transform*>* first,
                                                std::list<Transform*>* second) {
    if (!first || !second) return;

    // Resolve each object's collision part once instead of once per pair; the
    // snapshot also keeps the pass well defined should a response attach objects.
    std::vector<CollisionObject*> others;
    others.reserve(second->size());
    for (Transform* t : *second)
        if (auto* c = dynamic_cast<CollisionObject*>(t); c && c->getSphere()) others.push_back(c);
    std::vector<CollisionObject*> ones;
    ones.reserve(first->size());
    for (Transform* t : *first)
        if (auto* c = dynamic_cast<CollisionObject*>(t); c && c->getSphere()) ones.push_back(c);

    for (CollisionObject* a : ones) {
        for (CollisionObject* b : others) {
            if (!a->collidesWith(*b)) continue;
            a->collisionResponse(b);
            b->collisionResponse(a);
        }
    }
}
