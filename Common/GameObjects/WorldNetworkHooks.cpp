/*
 * Returns a world's network hooks, or one shared default object when the world or its hooks are
 * null.
 */
#include "Common/GameObjects/WorldNetworkHooks.h"

#include "Common/Scene/SceneGraph.h"

WorldNetworkHooks& WorldNetworkHooks::of(SceneGraph const* world) {
    static WorldNetworkHooks defaults;
    WorldNetworkHooks* hooks = world ? world->getNetworkHooks() : nullptr;
    return hooks ? *hooks : defaults;
}
