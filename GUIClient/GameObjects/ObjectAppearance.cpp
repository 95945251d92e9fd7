/*
 * Draws carriers, fighters and projectiles as team-tinted models from the resource manager.
 * glColor3f sets the tint, which colours lit models only because the window enables colour
 * material. Each draw sets the colour back to white or puts texturing back on, so later drawing is
 * not tinted. precache loads the carrier texture and model and the fighter texture up front; the
 * fighter and shot models load on their first draw.
 */
#include "GUIClient/GameObjects/ObjectAppearance.h"

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/Ship.h"
#include "GUIClient/Engine/ResourceManager.h"

#include <GL/gl.h>

namespace {
void teamColour(Team::Team team) {
    if (team == Team::Blue)
        glColor3f(0.0f, 0.0f, 1.0f);
    else
        glColor3f(1.0f, 0.0f, 0.0f);
}
}  // namespace

void ObjectAppearance::precache() {
    ResourceManager* resources = ResourceManager::getInstance();
    resources->precacheTexture(CarrierTexture);
    resources->precacheModel(CarrierModel);
    resources->precacheTexture(FighterTexture);
}

void ObjectAppearance::drawShip(Ship const& ship) {
    ResourceManager* resources = ResourceManager::getInstance();
    glPushMatrix();
    teamColour(ship.team);
    const Vector3 offset = carrierOffset();
    glTranslatef(offset.x, offset.y, offset.z);
    glBindTexture(GL_TEXTURE_2D, resources->getTexture(CarrierTexture));
    resources->drawModel(CarrierModel);
    glColor3f(1.0f, 1.0f, 1.0f);
    glPopMatrix();
}

void ObjectAppearance::drawPlayer(Player const& player) {
    ResourceManager* resources = ResourceManager::getInstance();
    glPushMatrix();
    teamColour(player.team);
    glBindTexture(GL_TEXTURE_2D, resources->getTexture(FighterTexture));
    glScalef(0.05f, 0.05f, 0.05f);
    resources->drawModel(FighterModel);
    glColor3f(1.0f, 1.0f, 1.0f);
    glPopMatrix();
}

void ObjectAppearance::drawProjectile(Projectile const& projectile) {
    glPushMatrix();
    // Shots are drawn untextured; texturing is switched back on afterwards on the assumption that
    // it was on before.
    glDisable(GL_TEXTURE_2D);
    teamColour(projectile.team);
    glScalef(0.01f, 0.01f, 0.01f);
    ResourceManager::getInstance()->drawModel(ShotModel);
    glEnable(GL_TEXTURE_2D);
    glPopMatrix();
}
