#pragma once

class SceneGraph;

/// The game singleton: the way factories reach the current scene graph.
class Game {
public:
    static Game* getInstance();
    SceneGraph* getCurrentScenegraph() const;

private:
    Game() = default;
};
