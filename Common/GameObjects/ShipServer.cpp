/*
 * Gives ships the server's collision sphere of CollisionRadius.
 */
#include "Common/GameObjects/Ship.h"

void Ship::init() { setSphere(CollisionRadius); }
