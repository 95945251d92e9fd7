#pragma once
#include <list>

class SceneGraph;
class Transform;

/// The server's collision pass over scene-graph type lists.
class CollisionHandler {
public:
    /// Tests every object of `first` against every object of `second` (in list
    /// order; every ordered pair, an object with itself included when a list is
    /// passed twice) and lets both partners of each touching pair respond, a
    /// first. Null lists do nothing; objects that cannot collide are skipped.
    /// Responses only queue removals, so the lists stay as they are.
    static void handleCollissionsBetween(std::list<Transform*>* first, std::list<Transform*>* second);

    /// The server tick's collision stage: players against projectiles, ships
    /// against projectiles, and with collideAll ("should projectiles collide
    /// with projectiles") projectiles against projectiles, then players
    /// against players.
    static void handleServerCollisions(SceneGraph& scene, bool collideAll);
};
