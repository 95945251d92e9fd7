#pragma once
#include "Common/Gamelogic/TeamShips.h"

/// The server's start-up of the world: the two team ships. Call init once,
/// after SceneObjectFactory::init and before the first tick.
class VTEntryPoint : public TeamShips {
public:
    static VTEntryPoint* getInstance();

    /// The team ships (see TeamShips::placeTeamShips).
    void init() { placeTeamShips(); }
    /// Nothing to do per frame in the server.
    void update(float) {}

private:
    VTEntryPoint() = default;
};

/// The server's even spawn grid counts the players in its own player list
/// rather than the configured number: installs that source in General.
void useServerPlayerListForSpawnGrid();
