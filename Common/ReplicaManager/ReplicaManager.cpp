#include "Common/ReplicaManager/ReplicaManager.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <memory>
#include <vector>

std::atomic<int> ReplicaManager::numberTransfered{0};

namespace {
ReplicaContext*& currentContext() {
    static ReplicaContext* context = nullptr;
    return context;
}

bool listed(std::list<unsigned int> const& ids, unsigned int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

/// Whether the client was told to watch `region` on the server that holds it
/// now (a region given to another server is told of anew).
bool listed(std::list<ReplicaManager::WatchLink> const& links, Region const& region) {
    return std::any_of(links.begin(), links.end(), [&region](ReplicaManager::WatchLink const& l) {
        return l.region == region.id && l.host == region.owner->host && l.port == region.owner->port;
    });
}

bool containsRegion(std::list<Region*> const& regions, unsigned int id) {
    return std::any_of(regions.begin(), regions.end(), [id](Region const* r) { return r->id == id; });
}

/// The player behind a networked object of type player, or null.
Player* asPlayer(NetworkObject* object) {
    return object->getType() == SceneGraphType::Player ? dynamic_cast<Player*>(object) : nullptr;
}
}  // namespace

// --- context --------------------------------------------------------------------

NetworkReplicaContext::NetworkReplicaContext(Network& network_, std::function<ControllingServer*()> myselfSource_)
    : network(network_), myselfSource(std::move(myselfSource_)) {}

RegionHandler* NetworkReplicaContext::regionHandler() { return network.getRegionHandler(); }

ControllingServer* NetworkReplicaContext::myself() { return myselfSource ? myselfSource() : nullptr; }

Sender* NetworkReplicaContext::sender() { return network.getSender(); }

WatcherManager* NetworkReplicaContext::watcherManager() {
    return dynamic_cast<WatcherManager*>(network.getWatcherManager());
}

SceneGraph* NetworkReplicaContext::scene() { return &network.world(); }

// A shot never gets samples (it moves on its own), and this server fed the
// predictor of its own objects no velocity: without this, a replica would
// stand still, or jump to wherever the predictor stood (for a shot made
// here, the origin).
void ReplicaManager::predictFromTrueState(NetworkObject* object) {
    PredictionManager& predictor = object->getPredictor();
    predictor.addSample(Timer::getCurSyncedTime(), object->position, object->orientation, true);
    predictor.velocities[0] = object->velocity;
    predictor.velocities[1] = object->velocity;
    predictor.currentVelocity = object->velocity;
    predictor.velocityChange = Vector3();
}

void ReplicaManager::setContext(ReplicaContext* context) { currentContext() = context; }

ReplicaContext* ReplicaManager::getContext() { return currentContext(); }

void ReplicaManager::install(ReplicaContext* context) {
    setContext(context);
    if (context)
        NetworkObject::setReplicaHookFactory([](NetworkObject&) { return std::make_unique<ReplicaManager>(); });
    else
        NetworkObject::setReplicaHookFactory(nullptr);
}

// --- budget ---------------------------------------------------------------------

bool ReplicaManager::MayTransfer(NetworkObject*) {
    return numberTransfered.load(std::memory_order_relaxed) < TransferBudgetPerTick;
}

void ReplicaManager::HasTransferedOne(NetworkObject*) { numberTransfered.fetch_add(1, std::memory_order_relaxed); }

void ReplicaManager::ResetHasTransfered() { numberTransfered.store(0, std::memory_order_relaxed); }

ReplicaManager* ReplicaManager::of(NetworkObject* object) {
    return object ? dynamic_cast<ReplicaManager*>(object->getReplicaHook()) : nullptr;
}

void ReplicaManager::controlArrived(NetworkObject* object) {
    if (!object) return;
    object->setIsReplica(false);
    if (ReplicaManager* manager = of(object)) manager->timeSinceTransfer = 0.0f;
    // The new controller's receivers, the player's own client first, get the
    // true state in this tick instead of when the old controller's last
    // update would have run out.
    updateSoon(object);
}

void ReplicaManager::updateSoon(NetworkObject* object) {
    if (ReplicaManager* manager = of(object)) manager->timeSinceUpdate = UpdateIntervalSeconds;
}

// --- the tick -------------------------------------------------------------------

void ReplicaManager::update(NetworkObject* object, float dt) {
    ReplicaContext* context = currentContext();
    if (!context || !object) return;
    ControllingServer* own = context->myself();
    if (!own || !context->regionHandler() || !context->sender()) return;

    if (object->isReplica()) {
        updateReplica(object, *context, own);
        return;
    }
    Player* player = asPlayer(object);
    // A dead player waits for the coordinator's respawn.
    if (player && player->isDead) return;

    if (updateControl(object, dt, *context, own)) return;
    updateNeighbourReplicas(object, *context, own);
    if (player) {
        updateWatchLinks(object, dt, *context, own);
        if (player->id != 0) sendUpdates(object, dt, *context);
    }
}

void ReplicaManager::updateReplica(NetworkObject* object, ReplicaContext& context, ControllingServer* own) {
    for (Region const* r : context.regionHandler()->getRegionsPointIsIn(object->position, KeepReplicaMargin))
        if (r->owner == own) return;
    if (SceneGraph* scene = context.scene()) scene->addToRemoveList(object);
}

bool ReplicaManager::updateControl(NetworkObject* object, float dt, ReplicaContext& context, ControllingServer* own) {
    RegionHandler& regions = *context.regionHandler();
    timeSinceTransfer += dt;
    const std::list<Region*> containing = regions.getRegionsPointIsIn(object->position, 0.0f);

    if (containing.empty()) {
        holdAtBorder(object, regions);
        return false;
    }
    if (containing.size() >= 2) {
        DebugLog(LogType::Error, "Error overlapping regions was found\n");
        return false;
    }

    Region* target = containing.front();
    ControllingServer* owner = target->owner;
    if (!owner || owner == own || timeSinceTransfer <= MinControlSeconds || !owner->getTcpSocket() ||
        !MayTransfer(object))
        return false;

    if (object->getType() == SceneGraphType::Player) {
        Player* player = asPlayer(object);
        WatcherManager* watchers = context.watcherManager();
        if (!player || !player->getTcpSocket() || !watchers) {
            DebugLog(LogType::Error,
                     "Cannot transfer now as we lack tcpsocket to player to send change region to (id:%llx)\n",
                     static_cast<unsigned long long>(object->id));
            return false;
        }
        // Held here (the server is still the ship's master, nothing is lost)
        // until the client has had time to connect to the new one; the watch
        // link goes out this tick if it has not yet.
        if (!watchingLongEnough(*owner)) return false;
        // The client hears of its new master in this tick's flush, together
        // with the hand-over itself: the connection becomes a watcher only
        // after the flush, so waiting for that would cost the client a tick.
        context.sender()->sendChangeActiveRegionTo(owner->host, owner->port, target->min, target->max, player,
                                                   owner->id);
        watchers->playerToWatcher(player, owner->host, owner->port, target->min, target->max,
                                  static_cast<int>(target->id), true);
    } else if (object->getType() != SceneGraphType::Projectile) {
        DebugLog(LogType::Error, "Replica manager controls somthing which is not projectile nor player (id:%llx)\n",
                 static_cast<unsigned long long>(object->id));
    }

    object->setIsReplica(true);
    predictFromTrueState(object);
    // This hook runs before the object's own step of this tick, but the
    // hand-over is stamped with the tick's time: hand over the state the
    // object has at that time, or the new master starts it a step behind.
    const Vector3 held = object->position;
    object->position += object->velocity * dt;
    context.sender()->sendTransferControl(object, owner, true);
    object->position = held;
    replicatedRegions.clear();
    watchedRegions.clear();
    timeSinceTransfer = 0.0f;
    HasTransferedOne(object);
    return true;
}

void ReplicaManager::holdAtBorder(NetworkObject* object, RegionHandler& regions) {
    Vector3 low(-DefaultBoxHalfSide, -DefaultBoxHalfSide, -DefaultBoxHalfSide);
    Vector3 high(DefaultBoxHalfSide, DefaultBoxHalfSide, DefaultBoxHalfSide);
    for (int step = 1; step <= BorderSearchSteps; ++step) {
        const std::list<Region*> near = regions.getRegionsPointIsIn(object->position, BorderSearchStep * step);
        if (!near.empty()) {
            low = near.front()->min;
            high = near.front()->max;
            break;
        }
    }
    if (object->getType() == SceneGraphType::Player)
        DebugLog(LogType::Info, "Stopping %llx from leaving %s %s\n", static_cast<unsigned long long>(object->id),
                 low.toString().c_str(), high.toString().c_str());

    Vector3& p = object->position;
    float* axes[3] = {&p.x, &p.y, &p.z};
    const float lows[3] = {low.x, low.y, low.z};
    const float highs[3] = {high.x, high.y, high.z};
    for (int i = 0; i < 3; ++i) {
        if (*axes[i] < lows[i]) *axes[i] = lows[i];
        if (*axes[i] > highs[i]) *axes[i] = highs[i];
    }
}

void ReplicaManager::updateNeighbourReplicas(NetworkObject* object, ReplicaContext& context, ControllingServer* own) {
    RegionHandler& regions = *context.regionHandler();
    Sender& sender = *context.sender();

    for (Region* r : regions.getRegionsPointIsIn(object->position, ReplicaCreateMargin)) {
        // A neighbour whose link is not up yet (its connect runs in the
        // background) is sent the replica once the link is there.
        if (r->owner == own || !r->owner || !r->owner->getTcpSocket() || listed(replicatedRegions, r->id) ||
            !MayTransfer(object))
            continue;
        replicatedRegions.push_back(r->id);
        sender.sendCreateObject(object, r->owner);
        HasTransferedOne(object);
    }

    const std::list<Region*> inRange = regions.getRegionsPointIsIn(object->position, ReplicaDropMargin);
    std::list<unsigned int> keep;
    std::list<unsigned int> dropped;
    for (unsigned int id : replicatedRegions) (containsRegion(inRange, id) ? keep : dropped).push_back(id);
    if (dropped.empty()) return;

    // A server learns of the object once per nearby region but holds a single
    // replica: it is told to drop it only when none of its regions is in range
    // any more, and only once.
    std::vector<ControllingServer*> stillHolding;
    for (unsigned int id : keep)
        if (Region* r = regions.getRegion(id)) stillHolding.push_back(r->owner);
    for (unsigned int id : dropped) {
        Region* r = regions.getRegion(id);
        if (!r || !r->owner || r->owner == own) continue;
        if (std::find(stillHolding.begin(), stillHolding.end(), r->owner) != stillHolding.end()) continue;
        sender.sendObjectDestroy(object, r->owner);
        stillHolding.push_back(r->owner);  // told already
    }
    replicatedRegions = std::move(keep);
}

bool ReplicaManager::watchingLongEnough(ControllingServer const& server) const {
    return std::any_of(watchedRegions.begin(), watchedRegions.end(), [&server](WatchLink const& l) {
        return l.age >= WatchLeadSeconds && l.host == server.host && l.port == server.port;
    });
}

void ReplicaManager::updateWatchLinks(NetworkObject* object, float dt, ReplicaContext& context,
                                      ControllingServer* own) {
    Player* player = asPlayer(object);
    if (!player) return;
    RegionHandler& regions = *context.regionHandler();
    for (WatchLink& link : watchedRegions) link.age += dt;

    // A player waiting for its client has nobody to tell; the links are sent
    // once the client is attached again.
    if (player->getTcpSocket()) {
        for (Region* r : regions.getRegionsPointIsIn(object->position, WatchOpenMargin)) {
            if (r->owner == own || !r->owner || listed(watchedRegions, *r)) continue;
            context.sender()->sendConnectToAsWatcher(r->owner->host, r->owner->port, r->min, r->max, player,
                                                     r->owner->id);
            watchedRegions.push_back(WatchLink{r->id, r->owner->host, r->owner->port, 0.0f});
        }
    }

    const std::list<Region*> inRange = regions.getRegionsPointIsIn(object->position, WatchKeepMargin);
    watchedRegions.remove_if([&](WatchLink const& l) { return !containsRegion(inRange, l.region); });
}

void ReplicaManager::sendUpdates(NetworkObject* object, float dt, ReplicaContext& context) {
    timeSinceUpdate += dt;
    PredictionManager& predictor = object->getPredictor();
    const float drift = predictor.predictedPosition.distance(object->position);
    const float limit = replicatedRegions.empty() ? UpdateDriftLimit : BorderDriftLimit;
    if (!(drift > limit) && !(timeSinceUpdate > UpdateIntervalSeconds)) return;

    Sender& sender = *context.sender();
    sender.broadcastUpdateObject(object);
    predictor.addSample(Timer::getCurSyncedTime(), object->position, object->orientation, false);

    // One update per server: a second one with the same stamp would zero the
    // velocity its replica measures.
    std::vector<ControllingServer*> told;
    for (unsigned int id : replicatedRegions) {
        Region* r = context.regionHandler()->getRegion(id);
        if (!r || !r->owner || std::find(told.begin(), told.end(), r->owner) != told.end()) continue;
        sender.sendUpdateObject(object, r->owner);
        told.push_back(r->owner);
    }
    timeSinceUpdate = 0.0f;
}
