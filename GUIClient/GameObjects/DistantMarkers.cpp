/*
 * Finds players too small to see on screen and draws brackets for them. find keeps each other
 * player whose projected size is under BelowPixels, projects its position with the GL matrices
 * current at the call, and keeps it if it lands inside the window. draw then outlines those window
 * positions with lines.
 */
#include "GUIClient/GameObjects/DistantMarkers.h"

#include "Common/GameObjects/Player.h"
#include "Common/Scene/SceneGraph.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>

namespace DistantMarkers {

float pixelsAcross(float size, float distance, int viewportHeight, float fovDegrees) {
    if (distance <= 0.0f) return INFINITY;
    // The focal length in pixels is half the viewport height over tan(fov / 2). At 600 pixels and
    // 60 degrees it is 300 / 0.577, about 519.6, so a 3.2-unit fighter at 200 units spans about
    // 8.3 pixels and gets a marker. Markers start beyond about 166 units. A distance of 0 or less
    // gives infinity, which is never marked.
    const double focal = viewportHeight / 2.0 / std::tan(fovDegrees * M_PI / 360.0);
    return static_cast<float>(size * focal / distance);
}

bool wanted(float distance, int viewportHeight, float fovDegrees) {
    return pixelsAcross(FighterLength, distance, viewportHeight, fovDegrees) < BelowPixels;
}

std::vector<Marker> find(SceneGraph& scene, long long ownId, Vector3 const& eye, int width, int height,
                         float fovDegrees) {
    std::vector<Marker> result;
    SceneGraph::ObjectList const* players = scene.getListOfType(SceneGraphType::Player);
    if (!players || players->empty()) return result;
    GLdouble model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    for (Transform const* object : *players) {
        auto const* player = dynamic_cast<Player const*>(object);
        if (!player || static_cast<long long>(player->id) == ownId) continue;
        if (!wanted(player->position.distance(eye), height, fovDegrees)) continue;
        GLdouble x = 0, y = 0, z = 0;
        if (gluProject(player->position.x, player->position.y, player->position.z, model, projection, viewport, &x,
                       &y, &z) != GL_TRUE)
            continue;
        // Behind the camera or beyond the far plane: z outside [0, 1].
        if (z < 0.0 || z > 1.0 || x < 0 || y < 0 || x >= width || y >= height) continue;
        // gluProject counts y from the bottom, while markers count from the top: a projected y of
        // 100 in a 600-pixel window becomes 500.
        result.push_back({static_cast<float>(x), static_cast<float>(height - y), player->team});
    }
    return result;
}

void draw(std::vector<Marker> const& markers) {
    if (markers.empty()) return;
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_LINE_BIT);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_LIGHTING);
    glLineWidth(2.0f);
    const float h = HalfSize;
    const float arm = HalfSize * 0.5f;
    glBegin(GL_LINES);
    for (Marker const& m : markers) {
        // The team colours, lightened so blue stands out against the dark sky.
        if (m.team == Team::Blue)
            glColor4f(0.25f, 0.45f, 1.0f, 1.0f);
        else
            glColor4f(1.0f, 0.2f, 0.2f, 1.0f);
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f}) {
                const float cx = m.x + sx * h;
                const float cy = m.y + sy * h;
                glVertex2f(cx, cy);
                // Each corner draws two arms of half its size pointing back towards the centre.
                // For the top-left corner (sx = sy = -1) at (x - 7, y - 7), the arms end at (x -
                // 3.5, y - 7) and (x - 7, y - 3.5).
                glVertex2f(cx - sx * arm, cy);
                glVertex2f(cx, cy);
                glVertex2f(cx, cy - sy * arm);
            }
        // A dot at the ship itself.
        glVertex2f(m.x - 1.0f, m.y);
        glVertex2f(m.x + 1.0f, m.y);
    }
    glEnd();
    glPopAttrib();
}

}  // namespace DistantMarkers
