#pragma once
#include "Common/GameObjects/Ship.h"
#include "Common/Scene/SceneGraph.h"

#include <memory>

/// The two team ships every program's world starts with. The programs'
/// entry points derive from it; each links its own Ship variant, so the
/// placement is defined here, inline.
class TeamShips {
public:
    /// Creates the red ship at (500, 0, 0) and the blue one at (-500, 0, 0),
    /// both with id 0, and attaches them to `world` (ships list).
    void placeTeamShips(SceneGraph& world) {
        auto red = std::make_unique<Ship>(0LL, Team::Red);
        red->position = Vector3(500.0f, 0.0f, 0.0f);
        redShip = world.attachNew(std::move(red));
        auto blue = std::make_unique<Ship>(0LL, Team::Blue);
        blue->position = Vector3(-500.0f, 0.0f, 0.0f);
        blueShip = world.attachNew(std::move(blue));
    }

    Ship* redShip = nullptr;   ///< not owning: the scene graph owns it
    Ship* blueShip = nullptr;  ///< not owning
};
