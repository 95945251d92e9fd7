/*
 * One Game, made on first use and never freed, passing on SceneGraph's single instance.
 */
#include "Common/Gamelogic/Game.h"

#include "Common/Scene/SceneGraph.h"

Game* Game::getInstance() {
    static Game* instance = new Game();
    return instance;
}

SceneGraph* Game::getCurrentScenegraph() const { return SceneGraph::getInstance(); }
