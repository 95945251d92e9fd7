#pragma once
#include "Common/Math/Matrix4.h"

class Transform;

/// The drawing matrix stack of the client's renderer (an OpenGL-style
/// fixed-function pipeline implements it with push/mult/pop).
class DrawContext {
public:
    virtual ~DrawContext() = default;
    virtual void pushMatrix() = 0;
    /// current := current * m (m column-major).
    virtual void multMatrix(Matrix4 const& m) = 0;
    virtual void popMatrix() = 0;
};

/// scale, then translation by position, then the rotation of orientation, in
/// that order of multiplication onto the current matrix.
Matrix4 transformationMatrix(Transform const& object);

/// Client draw traversal: save the matrix, apply the object's transformation,
/// realDraw(), draw each child in list order, restore the matrix.
void drawTransform(Transform& object, DrawContext& context);
