#pragma once
#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Team.h"

/// The big stationary ship of a team. Both programs create the same two at
/// start-up (id 0, so never looked up, sent or removed). Ships do not move,
/// take no damage and stop enemy projectiles (server: sphere of radius 40).
class Ship : public CollisionObject {
public:
    static constexpr float CollisionRadius = 40.0f;

    Ship(int high, int low, Team::Team team);
    Ship(long long id, Team::Team team);

    /// Ships stand still: no movement, no prediction, no replication.
    void realUpdate(float dt) override;
    /// Drawn by the installed WorldDrawHooks (nothing outside the graphical client).
    void realDraw() override;

    Team::Team team;

private:
    /// The program's part of construction (the server's collision sphere).
    void init();
};
