#pragma once
#include "Common/Gamelogic/TeamShips.h"

/// The server's start-up of the world: the two team ships. Call init once,
/// after SceneObjectFactory::init and before the first tick.
class VTEntryPoint : public TeamShips {
public:
    static VTEntryPoint* getInstance();

    /// The team ships in `world` (see TeamShips::placeTeamShips).
    void init(SceneGraph& world) { placeTeamShips(world); }
    /// Nothing to do per frame in the server.
    void update(float) {}

private:
    VTEntryPoint() = default;
};

/// The server's even spawn grid counts the players in its own player list
/// (that of `world`) rather than the configured number: installs that
/// source in General.
void useServerPlayerListForSpawnGrid(SceneGraph& world);
