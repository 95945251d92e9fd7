/*
 * Runs one process-wide factory that numbers new objects from a server id and a counter,
 * alternates automatic teams, and attaches each new object to the given world. The world takes
 * ownership of each object. Players and projectiles share one counter, so fresh ids are unique
 * across both kinds. Only projectiles are announced through the world's network hooks after
 * attaching.
 */
#include "Common/GameObjects/SceneObjectFactory.h"

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Scene/SceneGraph.h"

#include <memory>

SceneObjectFactory* SceneObjectFactory::getInstance() {
    // Created on the first call; every later call returns the same object.
    static SceneObjectFactory* instance = new SceneObjectFactory();
    return instance;
}

void SceneObjectFactory::init(uint32_t serverId_) {
    serverId = serverId_;
    counter = 1;
    lastTeam = false;
}

Team::Team SceneObjectFactory::getNextTeam() {
    // lastTeam starts false after init, so the first call flips it to true and gives Blue, and the
    // next gives Red.
    lastTeam = !lastTeam;
    return lastTeam ? Team::Blue : Team::Red;
}

Player* SceneObjectFactory::createAndAttachPlayer(SceneGraph& world, std::string name, Vector3 const& position,
                                                  Quaternion const& orientation, float health, Team::Team team,
                                                  unsigned long long id) {
    if (team == Team::Automatic) team = getNextTeam();
    std::unique_ptr<Player> player;
    if (id != 0) {
        player = std::make_unique<Player>(id, team, health);
    } else {
        // The counter is raised before use. With serverId 3 just after init, the first fresh
        // object is built from (3, 2).
        ++counter;
        player = std::make_unique<Player>(serverId, counter, team, health);
    }
    player->name = std::move(name);
    player->score = 0;
    player->position = position;
    player->orientation = orientation;
    player->boosters = 0;
    // The result may be null; nothing is announced for a player here.
    return world.attachNew(std::move(player));
}

Projectile* SceneObjectFactory::createAndAttachProjectile(SceneGraph& world, Vector3 const& position,
                                                          Quaternion const& orientation, Vector3 const& velocity,
                                                          Team::Team team, unsigned long long id,
                                                          unsigned long long shooterId) {
    std::unique_ptr<Projectile> projectile;
    if (id != 0) {
        projectile = std::make_unique<Projectile>(id);
    } else {
        ++counter;
        projectile = std::make_unique<Projectile>(serverId, counter);
    }
    projectile->position = position;
    projectile->velocity = velocity;
    projectile->orientation = orientation;
    projectile->team = team;
    projectile->shooterId = shooterId;
    Projectile* attached = world.attachNew(std::move(projectile));
    // The projectile is announced only when attaching succeeded, so a refused projectile is never
    // broadcast.
    if (attached) WorldNetworkHooks::of(&world).broadcastCreateObject(*attached);
    return attached;
}
