/*
 * Draws a frame in two passes. drawWorld clears the buffers, applies the camera and draws the sky,
 * the scene and the optional region boxes; it also stores the distant-ship markers and the box
 * labels. drawOverlay reads those stored results to draw the flat head-up layer, so drawWorld must
 * run first each frame.
 */
#include "GUIClient/Gamelogic/WorldPass.h"

#include "Common/Scene/SceneDraw.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/GLDrawContext.h"
#include "GUIClient/Engine/ResourceManager.h"
#include "GUIClient/Engine/Veltra.h"
#include "GUIClient/Gamelogic/Camera.h"

#include <GL/gl.h>

Vector3 WorldPass::drawWorld(SceneGraph& world, Camera& camera, int64_t ownId,
                             std::vector<RegionBoxes::Box> const* boxes) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLoadIdentity();
    // Pushing right after loading identity means the pop at the end restores the identity
    // modelview, undoing the camera's look-at.
    glPushMatrix();
    const Vector3 eye = camera.setCamera();
    VT.drawSkybox(eye);
    GLDrawContext context;
    drawTransform(world, context);
    markers = DistantMarkers::find(world, ownId, eye, VT.window.width, VT.window.height, VT.window.fieldOfView);
    // Labels are cleared every frame, so hidden boxes leave no stale labels for the overlay.
    regionLabels.clear();
    if (boxes) {
        RegionBoxes::draw(*boxes);
        regionLabels = RegionBoxes::labels(*boxes, eye, VT.window.width, VT.window.height);
    }
    glPopMatrix();
    return eye;
}

void WorldPass::drawOverlay(char const* font, std::function<void()> const& lines) const {
    const auto width = static_cast<double>(VT.window.width);
    const auto height = static_cast<double>(VT.window.height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0.0, width, 0.0, height, -1.0, 1.0);
    // (0, 0) at the top left, y growing downwards.
    glScalef(1.0f, -1.0f, 1.0f);
    // A point is translated, then flipped, so y becomes height − y: with height 600, text at y 25
    // lands 575 up from the bottom.
    glTranslatef(0.0f, static_cast<float>(-height), 0.0f);
    glMatrixMode(GL_MODELVIEW);
    // Saving the enable and current bits lets glPopAttrib undo these switches and any colour the
    // lines set.
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    DistantMarkers::draw(markers);
    ResourceManager& resources = *ResourceManager::getInstance();
    RegionBoxes::drawLabels(regionLabels, [&resources, font](std::string const& line, float x, float y) {
        resources.drawText(line, font, x, y);
    });
    // lines runs last, so the view's text is drawn over the markers and labels.
    lines();
    glPopAttrib();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
}
