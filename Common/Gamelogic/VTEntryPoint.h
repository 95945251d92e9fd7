#pragma once

class Ship;

/// The server's start-up of the world: the two team ships. Call init once,
/// after SceneObjectFactory::init and before the first tick.
class VTEntryPoint {
public:
    static VTEntryPoint* getInstance();

    /// Creates the red ship at (500, 0, 0) and the blue one at (-500, 0, 0),
    /// both with id 0, and attaches them to the scene-graph root (ships list).
    void init();
    /// Nothing to do per frame in the server.
    void update(float) {}

    Ship* redShip = nullptr;   ///< not owning: the scene graph owns it
    Ship* blueShip = nullptr;  ///< not owning

private:
    VTEntryPoint() = default;
};

/// The server's even spawn grid counts the players in its own player list
/// rather than the configured number: installs that source in General.
void useServerPlayerListForSpawnGrid();
