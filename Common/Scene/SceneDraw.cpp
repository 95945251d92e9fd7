/*
 * Builds each object's drawing matrix and walks the scene tree depth-first, so every object is
 * drawn under its ancestors' transformations combined with its own.
 */
#include "Common/Scene/SceneDraw.h"

#include "Common/Scene/Transform.h"

Matrix4 transformationMatrix(Transform const& object) {
    Matrix4 scaling;
    scaling.m[0] = object.scaleFactor.x;
    scaling.m[5] = object.scaleFactor.y;
    scaling.m[10] = object.scaleFactor.z;
    Matrix4 translation;
    translation.m[12] = object.position.x;
    translation.m[13] = object.position.y;
    translation.m[14] = object.position.z;
    Matrix4 rotation(object.orientation.toRotationMatrix());
    return scaling * translation * rotation;
}

void drawTransform(Transform& object, DrawContext& context) {
    context.pushMatrix();
    context.multMatrix(transformationMatrix(object));
    object.realDraw();
    for (auto const& child : object.getChildren()) drawTransform(*child, context);
    // Restoring the saved matrix keeps this object's transformation off its later siblings.
    context.popMatrix();
}
