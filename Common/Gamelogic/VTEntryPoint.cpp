#include "Common/Gamelogic/VTEntryPoint.h"

#include "Common/GameObjects/Ship.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Gamelogic/General.h"
#include "Common/Scene/SceneGraph.h"

#include <memory>

VTEntryPoint* VTEntryPoint::getInstance() {
    static VTEntryPoint* instance = new VTEntryPoint();
    return instance;
}

void VTEntryPoint::init() {
    SceneGraph* root = Game::getInstance()->getCurrentScenegraph();
    auto red = std::make_unique<Ship>(0LL, Team::Red);
    red->position = Vector3(500.0f, 0.0f, 0.0f);
    redShip = root->attachNew(std::move(red));
    auto blue = std::make_unique<Ship>(0LL, Team::Blue);
    blue->position = Vector3(-500.0f, 0.0f, 0.0f);
    blueShip = root->attachNew(std::move(blue));
}

void useServerPlayerListForSpawnGrid() {
    General::getInstance()->setPlayerCountSource([]() -> unsigned int {
        auto* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
        return players ? static_cast<unsigned int>(players->size()) : 0u;
    });
}
