#pragma once

class Player;
class Projectile;

/// What the game objects need from the network layer, which sits above them.
/// The program installs an implementation once its network facade exists;
/// until then (and for whatever a program does not implement) the defaults
/// below do nothing.
class WorldNetworkHooks {
public:
    virtual ~WorldNetworkHooks() = default;

    /// Server: a shot was just fired here; every client and watcher must learn
    /// of it at once (the sender's broadcastCreateObject).
    virtual void broadcastCreateObject(Projectile& /*projectile*/) {}

    /// Server: a projectile hit something and is going away (the sender's
    /// broadcastObjectDestroy). Called once per contact.
    virtual void broadcastObjectDestroy(Projectile& /*projectile*/) {}

    /// Server: hand a dead player to the coordinator, which decides where it
    /// comes back (sendTransferControl to the coordinator's endpoint). Returns
    /// whether the message was queued; the player retries every frame until it is.
    // TODO(network): not wired yet. The network facade overrides this; the
    // default sends nothing, so a dead player stays dead until then.
    virtual bool sendDeadPlayerToCoordinator(Player& /*player*/) { return false; }

    /// A player, and with it its client's endpoint, is being destroyed: no
    /// queue or list may refer to the endpoint afterwards (the facade's
    /// wantToDeleteEndpoint). Called from the player's destructor.
    virtual void wantToDeleteEndpoint(Player& /*player*/) {}

    /// The installed hooks (never null: the do-nothing defaults when none).
    static WorldNetworkHooks& get();
    /// Installs `hooks` (not owned; must outlive every game object), or the
    /// defaults again with null.
    static void install(WorldNetworkHooks* hooks);
};
