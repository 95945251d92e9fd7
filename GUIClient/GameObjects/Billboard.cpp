/*
 * Billboard is a short-lived explosion sprite in the scene graph. realUpdate counts its lifetime
 * down and queues it with its world for removal. realDraw draws a textured square in the
 * transform's frame.
 */
#include "GUIClient/GameObjects/Billboard.h"

#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/ResourceManager.h"

#include <GL/gl.h>

#include <memory>

Billboard::Billboard(SceneGraph& world_, Vector3 const& position_) : Transform(BillboardId), world(world_) {
    type = SceneGraphType::Billboard;
    position = position_;
}

void Billboard::realUpdate(float dt) {
    lifetime -= dt;
    if (lifetime < 0.0f) world.addToRemoveList(this);
    Transform::realUpdate(dt);
}

void Billboard::realDraw() {
    glPushMatrix();
    glBindTexture(GL_TEXTURE_2D, ResourceManager::getInstance()->getTexture("BOOOM.png"));
    // Translating by (5, 5) and then turning half a turn about z maps the square 0..10 onto -5..5,
    // centred on the origin. For example, corner (10, 10) turns to (-10, -10) and moves to (-5,
    // -5).
    glTranslatef(5.0f, 5.0f, 0.0f);
    glRotatef(180.0f, 0.0f, 0.0f, 1.0f);
    glColor3f(1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 1.0f);
    glVertex3f(0.0f, 10.0f, 0.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex3f(10.0f, 10.0f, 0.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex3f(10.0f, 0.0f, 0.0f);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(0.0f, 0.0f, 0.0f);
    glEnd();
    glPopMatrix();
}

Billboard* createAndAttachBillboard(SceneGraph& world, Vector3 const& position, Quaternion const& orientation) {
    auto billboard = std::make_unique<Billboard>(world, position);
    billboard->orientation = orientation;
    return world.attachNew(std::move(billboard));
}
