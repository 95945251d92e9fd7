/*
 * One server entry point, and a spawn-grid player count read from the world.
 */
#include "Common/Gamelogic/VTEntryPoint.h"

#include "Common/Gamelogic/General.h"
#include "Common/Scene/SceneGraph.h"

VTEntryPoint* VTEntryPoint::getInstance() {
    static VTEntryPoint* instance = new VTEntryPoint();
    return instance;
}

void useServerPlayerListForSpawnGrid(SceneGraph& world) {
    // world is captured by reference, so it must outlive this source; a missing player list counts
    // as zero.
    General::getInstance()->setPlayerCountSource([&world]() -> unsigned int {
        auto* players = world.getListOfType(SceneGraphType::Player);
        return players ? static_cast<unsigned int>(players->size()) : 0u;
    });
}
