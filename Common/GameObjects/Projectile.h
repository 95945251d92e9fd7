#pragma once
#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Team.h"

#include <cstdint>

/// A shot. Flies with its launch velocity for 20 seconds; in the server it is
/// destroyed on hitting a player or the other team's ship (sphere radius 1).
/// Every holder times out its own copy, so expiry sends nothing.
class Projectile : public CollisionObject {
public:
    static constexpr float CollisionRadius = 1.0f;
    static constexpr float LifetimeSeconds = 20.0f;

    Projectile(unsigned int high, unsigned int low);
    explicit Projectile(unsigned long long id);

    /// Moves (server: by velocity; client: by prediction), counts down the
    /// lifetime and queues its own removal once it runs out.
    void realUpdate(float dt) override;
    /// Drawn by the installed WorldDrawHooks (nothing outside the graphical client).
    void realDraw() override;

    /// Server: hitting a player or an enemy ship ends the projectile; its own
    /// shooter and its own team's ship let it pass. Client: nothing.
    void collisionResponse(CollisionObject* other) override;

    float lifetime = LifetimeSeconds;  ///< seconds left
    Team::Team team = Team::Red;       ///< the shooter's team
    uint64_t shooterId = 0;            ///< the player that fired it; 0 if none

protected:
    bool followsPrediction() const override;

private:
    /// The program's part of construction (the server's collision sphere).
    void init();
};
