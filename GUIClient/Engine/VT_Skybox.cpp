/*
 * Draws the sky as one batch of quads, four corners for each face in SkyboxFaces, scaled by edge
 * around centre. The constructor loads the texture ahead of the first draw. Lighting and blending
 * are switched off between a matrix push and an attribute push, so the caller's matrix and enable
 * state return afterwards.
 */
#include "GUIClient/Engine/VT_Skybox.h"

#include "GUIClient/Engine/ResourceManager.h"
#include "GUIClient/Engine/SkyboxFaces.h"

#include <GL/gl.h>

VT_Skybox::VT_Skybox(std::string name_) : name(std::move(name_)) {
    ResourceManager::getInstance()->precacheTexture(name);
}

void VT_Skybox::draw(Vector3 const& centre, float edge) const {
    glPushMatrix();
    glPushAttrib(GL_ENABLE_BIT);
    glEnable(GL_TEXTURE_2D);
    glDisable(GL_LIGHTING);
    glDisable(GL_BLEND);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glTranslatef(centre.x, centre.y, centre.z);
    glBindTexture(GL_TEXTURE_2D, ResourceManager::getInstance()->getTexture(name));
    glBegin(GL_QUADS);
    for (auto const& face : SkyboxFaces::faces)
        for (auto const& c : face.corners) {
            glTexCoord2f(c.u, c.v);
            glVertex3f(c.x * edge, c.y * edge, c.z * edge);
        }
    glEnd();
    glPopAttrib();
    glPopMatrix();
}
