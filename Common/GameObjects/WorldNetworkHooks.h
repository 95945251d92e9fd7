#pragma once

class Player;
class Projectile;
class SceneGraph;

/// What the game objects need from the network layer, which sits above them.
/// Each world holds its own (SceneGraph::setNetworkHooks): the facade that
/// works on the world sets them at init, and an object reaches the hooks of
/// the world it lives in. Until then (and for whatever a program does not
/// implement) the defaults below do nothing.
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

    /// The hooks of `world` (never null: the do-nothing defaults for a world
    /// without hooks, or for an object never attached to a world).
    static WorldNetworkHooks& of(SceneGraph const* world);
};
