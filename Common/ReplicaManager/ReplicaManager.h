#pragma once
#include "Common/PredictionManager/ReplicaHook.h"

#include <atomic>
#include <functional>
#include <list>
#include <string>

class ControllingServer;
class Network;
class NetworkObject;
class RegionHandler;
class SceneGraph;
class Sender;
class WatcherManager;

/// What a replica manager needs of the server it runs in. Any of them may be
/// null while the server starts; the replica managers then do nothing.
class ReplicaContext {
public:
    virtual ~ReplicaContext() = default;
    virtual RegionHandler* regionHandler() = 0;
    /// This server's own entry in the region handler's pool.
    virtual ControllingServer* myself() = 0;
    virtual Sender* sender() = 0;
    virtual WatcherManager* watcherManager() = 0;
    virtual SceneGraph* scene() = 0;
};

/// The server's usual context: the facade's sender, watcher manager, region
/// handler and world, and `myself` from the given source (the
/// server's region handler knows it).
class NetworkReplicaContext : public ReplicaContext {
public:
    NetworkReplicaContext(Network& network, std::function<ControllingServer*()> myselfSource);
    RegionHandler* regionHandler() override;
    ControllingServer* myself() override;
    Sender* sender() override;
    WatcherManager* watcherManager() override;
    SceneGraph* scene() override;

private:
    Network& network;
    std::function<ControllingServer*()> myselfSource;
};

/// Decides, once per tick and per networked object of the server, the
/// object's fate on the region map: hand-over to the server whose region it
/// entered, holding it at the border when it leaves every region, replicas on
/// neighbouring servers near their regions, watch links for a player's client,
/// and updates when the receivers' prediction drifts. A replica is only kept
/// while near one of this server's own regions.
///
/// Every NetworkObject of the server owns one (installed through the
/// ReplicaHook factory). The replica flag itself is the object's
/// (NetworkObject::isReplica). Main thread only.
class ReplicaManager : public ReplicaHook {
public:
    /// Hand-overs and replica creations per tick, all objects together: bounds
    /// the burst of messages when many objects cross at once.
    static constexpr int TransferBudgetPerTick = 100;
    /// Seconds of control before an object may be handed on; damps ping-pong.
    static constexpr float MinControlSeconds = 0.5f;
    /// A replica stays while within this of an own region.
    static constexpr float KeepReplicaMargin = 20.0f;
    /// Neighbour replicas are created within, and dropped beyond, these.
    static constexpr float ReplicaCreateMargin = 10.0f;
    static constexpr float ReplicaDropMargin = 15.0f;
    /// A player's client watches neighbours within, and until beyond, these.
    static constexpr float WatchOpenMargin = 100.0f;
    static constexpr float WatchKeepMargin = 110.0f;
    /// A player is handed to a server only once its client was told to watch
    /// that server this long ago (s), so the client is connected there and
    /// its controls reach it before the ship does. Matters where the ship
    /// did not fly in from afar: a split gives the region around it to a
    /// server the client never watched. Past this the hand-over goes ahead
    /// whether the client made it or not.
    static constexpr float WatchLeadSeconds = 0.25f;
    /// Search for the nearest region of an object outside every region.
    static constexpr float BorderSearchStep = 100.0f;
    static constexpr int BorderSearchSteps = 9;
    /// Bounds of the world when no region is within the search.
    static constexpr float DefaultBoxHalfSide = 1000.0f;
    /// Prediction error (units) and time (s) that call for a player update.
    static constexpr float UpdateDriftLimit = 1.0f;
    /// The drift limit while a neighbour holds a replica of the player (it is
    /// near a border and about to be handed over): the client's picture is
    /// kept closer, so the new master's first update hardly moves it.
    static constexpr float BorderDriftLimit = 0.5f;
    static constexpr float UpdateIntervalSeconds = 1.0f;

    ReplicaManager() = default;

    /// One tick's decision for `object`, before it moves.
    void update(NetworkObject* object, float dt) override;

    static bool MayTransfer(NetworkObject* object = nullptr);
    static void HasTransferedOne(NetworkObject* object = nullptr);
    /// Re-arms the budget; at the start of every tick.
    static void ResetHasTransfered();
    static int transfersThisTick() { return numberTransfered.load(std::memory_order_relaxed); }

    /// The replica manager of `object`, or null when it has none.
    static ReplicaManager* of(NetworkObject* object);

    /// Control of `object` arrived here: it stops being a replica, its
    /// control time starts anew and its receivers get its state this tick.
    static void controlArrived(NetworkObject* object);
    /// A player's receivers get its state in this tick's update instead of
    /// when the update interval runs out (a client has just come back to it).
    static void updateSoon(NetworkObject* object);
    /// The replica `object` is shown from its true position and velocity on:
    /// for an object handed away, and for a shot, which gets no samples.
    static void predictFromTrueState(NetworkObject* object);

    /// Where every replica manager finds its server (not owned; null: none,
    /// every update does nothing).
    static void setContext(ReplicaContext* context);
    static ReplicaContext* getContext();
    /// Sets the context and gives every networked object constructed from now
    /// on a replica manager. Null context: objects get none any more.
    static void install(ReplicaContext* context);

    float timeSinceTransfer = 0.0f;  ///< seconds of control here
    std::list<unsigned int> replicatedRegions;  ///< regions whose servers hold a replica, in order of sending
    /// A region the player's client was told to watch: the server it was
    /// told of and how long ago.
    struct WatchLink {
        unsigned int region = 0;
        std::string host;
        std::string port;
        float age = 0.0f;  ///< seconds
    };
    std::list<WatchLink> watchedRegions;  ///< regions the player's client was told to watch
    float timeSinceUpdate = 0.0f;    ///< seconds since the last update was sent

private:
    void updateReplica(NetworkObject* object, ReplicaContext& context, ControllingServer* own);
    /// Returns true when the object was handed over this tick.
    bool updateControl(NetworkObject* object, float dt, ReplicaContext& context, ControllingServer* own);
    void holdAtBorder(NetworkObject* object, RegionHandler& regions);
    void updateNeighbourReplicas(NetworkObject* object, ReplicaContext& context, ControllingServer* own);
    void updateWatchLinks(NetworkObject* object, float dt, ReplicaContext& context, ControllingServer* own);
    /// Whether the client was told to watch `server` at least WatchLeadSeconds ago.
    bool watchingLongEnough(ControllingServer const& server) const;
    void sendUpdates(NetworkObject* object, float dt, ReplicaContext& context);

    static std::atomic<int> numberTransfered;
};
