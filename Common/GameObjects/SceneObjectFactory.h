#pragma once
#include "Common/GameObjects/Team.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <string>

class Player;
class Projectile;
class SceneGraph;

/// Creates players and projectiles and attaches them to the world it is
/// given, which owns them. Ids made here are serverId * 2^32 + counter; the
/// first one made after init is serverId * 2^32 + 2. Main thread only.
class SceneObjectFactory {
public:
    static SceneObjectFactory* getInstance();

    /// The server calls it at start-up with its id; the client never does and
    /// always passes ids.
    void init(uint32_t serverId);

    /// Alternates blue, red, blue, ... from init.
    Team::Team getNextTeam();

    /// A new player (id 0: a fresh id; team Automatic: the next team in turn),
    /// attached to `world`. Returns a non-owning pointer.
    Player* createAndAttachPlayer(SceneGraph& world, std::string name, Vector3 const& position,
                                  Quaternion const& orientation, float health, Team::Team team, unsigned long long id);

    /// A new projectile (id 0: a fresh id), attached to `world` and, in the
    /// server, announced to every client and watcher. Returns a non-owning
    /// pointer.
    Projectile* createAndAttachProjectile(SceneGraph& world, Vector3 const& position, Quaternion const& orientation,
                                          Vector3 const& velocity, Team::Team team, unsigned long long id,
                                          unsigned long long shooterId);

    uint32_t serverId = 0;
    uint32_t counter = 1;  ///< low half of the last id made
    bool lastTeam = false;

private:
    SceneObjectFactory() = default;
};
