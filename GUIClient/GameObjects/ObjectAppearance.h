#pragma once
#include "Common/GameObjects/WorldDrawHooks.h"
#include "Common/Math/Vector3.h"

/// How the graphical client draws the shared game objects: team carriers,
/// player fighters and projectiles with their models and textures, in their
/// team's colour (red, or blue for the blue team). Install once the GL
/// context exists.
class ObjectAppearance : public WorldDrawHooks {
public:
    static constexpr char const* CarrierModel = "carrier.obj";
    static constexpr char const* CarrierTexture = "carrier-texture-white.png";
    static constexpr char const* FighterModel = "fighter.obj";
    static constexpr char const* FighterTexture = "texture-white.png";
    static constexpr char const* ShotModel = "shot.obj";

    /// A carrier's model is drawn moved by this from the ship's position.
    static Vector3 carrierOffset() { return Vector3(0.0f, -13.0f, -130.0f); }

    /// Loads what a carrier and a player need up front.
    static void precache();

    void drawShip(Ship const& ship) override;
    void drawPlayer(Player const& player) override;
    void drawProjectile(Projectile const& projectile) override;
};
