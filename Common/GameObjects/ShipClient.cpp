#include "Common/GameObjects/Ship.h"

// The client never collides; its renderer draws ships from its own assets.
void Ship::init() {}
