/*
 * Constructs ships as Ship scene objects, casting the signed ids to the unsigned ones
 * CollisionObject takes; their update does nothing.
 */
#include "Common/GameObjects/Ship.h"

Ship::Ship(int high, int low, Team::Team team_)
    : CollisionObject(static_cast<unsigned int>(high), static_cast<unsigned int>(low)), team(team_) {
    type = SceneGraphType::Ship;
    init();
}

Ship::Ship(long long id_, Team::Team team_) : CollisionObject(static_cast<unsigned long long>(id_)), team(team_) {
    type = SceneGraphType::Ship;
    init();
}

void Ship::realUpdate(float) {}
