/*
 * Draws the world's region boxes and places their labels. draw renders every box's faces in one
 * translucent quad batch, then every box's edges in one line batch. labels projects one point of
 * each box to window pixels with the current matrices, and drawLabels writes the text there.
 * colourOf gives one server's boxes and labels the same colour.
 */
#include "GUIClient/Engine/RegionBoxes.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>

namespace RegionBoxes {

namespace {

/// matplotlib's tab10, in its order.
constexpr Rgb Tab10[10] = {
    {31 / 255.0f, 119 / 255.0f, 180 / 255.0f},  {255 / 255.0f, 127 / 255.0f, 14 / 255.0f},
    {44 / 255.0f, 160 / 255.0f, 44 / 255.0f},   {214 / 255.0f, 39 / 255.0f, 40 / 255.0f},
    {148 / 255.0f, 103 / 255.0f, 189 / 255.0f}, {140 / 255.0f, 86 / 255.0f, 75 / 255.0f},
    {227 / 255.0f, 119 / 255.0f, 194 / 255.0f}, {127 / 255.0f, 127 / 255.0f, 127 / 255.0f},
    {188 / 255.0f, 189 / 255.0f, 34 / 255.0f},  {23 / 255.0f, 190 / 255.0f, 207 / 255.0f},
};

// Faces are drawn at alpha 0.12, while edges are drawn opaque.
constexpr float FaceAlpha = 0.12f;

/// Corner k of a box: bit 0 picks x, bit 1 y, bit 2 z from max over min.
Vector3 corner(Box const& b, int k) {
    // Example: k = 5 (binary 101) gives (max.x, min.y, max.z).
    return Vector3((k & 1) ? b.max.x : b.min.x, (k & 2) ? b.max.y : b.min.y, (k & 4) ? b.max.z : b.min.z);
}

void vertex(Vector3 const& v) { glVertex3f(v.x, v.y, v.z); }

// The six faces as corner indices, and the twelve edges.
constexpr int Faces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
// Each edge joins two corners that differ in exactly one bit: the first four edges run along x,
// the next four along y, the last four along z.
constexpr int Edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                              {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

}  // namespace

Rgb colourOf(uint32_t serverId) {
    // Any other id wraps every ten, so servers 3 and 13 share a colour.
    if (serverId == UnknownServer) return {0.6f, 0.6f, 0.6f};
    return Tab10[serverId % 10];
}

void draw(std::vector<Box> const& boxes) {
    if (boxes.empty()) return;
    // Saves the state this function changes, so glPopAttrib restores lighting, texturing, culling,
    // blending, depth mask, current colour and line width.
    glPushAttrib(GL_ENABLE_BIT | GL_DEPTH_BUFFER_BIT | GL_CURRENT_BIT | GL_LINE_BIT | GL_COLOR_BUFFER_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    // With culling off, each face shows from inside a box as well as outside, whatever its
    // winding.
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Faces do not write depth, so faces and edges drawn after them are not hidden by them.
    glDepthMask(GL_FALSE);
    glBegin(GL_QUADS);
    for (Box const& b : boxes) {
        const Rgb c = colourOf(b.serverId);
        glColor4f(c.r, c.g, c.b, FaceAlpha);
        for (auto const& face : Faces)
            for (int k : face) vertex(corner(b, k));
    }
    glEnd();
    // Depth writes come back on for the opaque edges.
    glDepthMask(GL_TRUE);
    glLineWidth(2.0f);
    glBegin(GL_LINES);
    for (Box const& b : boxes) {
        const Rgb c = colourOf(b.serverId);
        glColor4f(c.r, c.g, c.b, 1.0f);
        for (auto const& edge : Edges) {
            vertex(corner(b, edge[0]));
            vertex(corner(b, edge[1]));
        }
    }
    glEnd();
    glPopAttrib();
}

std::vector<Label> labels(std::vector<Box> const& boxes, Vector3 const& eye, int width, int height) {
    GLdouble model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    std::vector<Label> result;
    for (Box const& b : boxes) {
        const Vector3 centre((b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2);
        const Vector3 nearest(std::clamp(eye.x, b.min.x, b.max.x), std::clamp(eye.y, b.min.y, b.max.y),
                              std::clamp(eye.z, b.min.z, b.max.z));
        // The centre is tried first. The fallback is the eye clamped into the box: for an eye at
        // (10, 0, 0) and a box spanning x from 0 to 4, with y and z ranges containing 0, it is (4,
        // 0, 0).
        for (Vector3 const& at : {centre, nearest}) {
            GLdouble x = 0, y = 0, z = 0;
            if (gluProject(at.x, at.y, at.z, model, projection, viewport, &x, &y, &z) != GL_TRUE) continue;
            // Behind the camera or beyond the far plane: z outside [0, 1].
            if (z < 0.0 || z > 1.0 || x < 0 || y < 0 || x >= width || y >= height) continue;
            // gluProject counts y from the bottom; height - y turns it into pixels from the top,
            // as Label expects.
            result.push_back({static_cast<float>(x), static_cast<float>(height - y), b.serverId});
            // One label per box: the first candidate that lands inside the window wins.
            break;
        }
    }
    return result;
}

void drawLabels(std::vector<Label> const& labels,
                std::function<void(std::string const&, float, float)> const& writeText) {
    for (Label const& l : labels) {
        const Rgb c = colourOf(l.serverId);
        glColor4f(c.r, c.g, c.b, 1.0f);
        writeText(l.serverId == UnknownServer ? std::string("server ?") : "server " + std::to_string(l.serverId),
                  l.x, l.y);
    }
    // Resets the current colour to white so later drawing is not tinted by the last label's
    // colour.
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

}  // namespace RegionBoxes
