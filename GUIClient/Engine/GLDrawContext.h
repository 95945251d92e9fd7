#pragma once
#include "Common/Scene/SceneDraw.h"

/// The scene's draw traversal on OpenGL's model-view matrix stack.
class GLDrawContext : public DrawContext {
public:
    void pushMatrix() override;
    void multMatrix(Matrix4 const& m) override;
    void popMatrix() override;
};
