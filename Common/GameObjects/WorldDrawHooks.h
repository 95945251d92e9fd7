#pragma once

class Player;
class Projectile;
class Ship;

/// How the world's objects look: the graphical client installs its renderer
/// here, so the shared game objects stay free of any graphics library. Every
/// object's realDraw() forwards to the installed hooks; the defaults draw
/// nothing (the server and the headless player never draw).
///
/// Main thread only.
class WorldDrawHooks {
public:
    virtual ~WorldDrawHooks() = default;

    virtual void drawShip(Ship const& /*ship*/) {}
    virtual void drawPlayer(Player const& /*player*/) {}
    virtual void drawProjectile(Projectile const& /*projectile*/) {}

    /// The installed hooks (never null: the do-nothing defaults when none).
    static WorldDrawHooks& get();
    /// Installs `hooks` (not owned; must outlive every draw), or the defaults
    /// again with null.
    static void install(WorldDrawHooks* hooks);
};
