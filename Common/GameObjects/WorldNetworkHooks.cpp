#include "Common/GameObjects/WorldNetworkHooks.h"

namespace {
WorldNetworkHooks defaults;
WorldNetworkHooks* installed = &defaults;
}  // namespace

WorldNetworkHooks& WorldNetworkHooks::get() { return *installed; }

void WorldNetworkHooks::install(WorldNetworkHooks* hooks) { installed = hooks ? hooks : &defaults; }
