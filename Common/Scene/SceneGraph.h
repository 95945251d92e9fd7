#pragma once
#include "Common/Scene/IdIndex.h"
#include "Common/Scene/Transform.h"

#include <functional>
#include <list>
#include <unordered_set>
#include <utility>
#include <vector>

class WorldNetworkHooks;

/// The root of the world and its indexes: objects by type and by id. Objects
/// are never deleted where they become obsolete; they are queued with
/// addToRemoveList and deleted together by applyRemoveList, once per frame,
/// so no list is changed while it is being walked.
///
/// Main thread only. The type lists, the id map and the remove lists hold
/// non-owning pointers; the root owns every object through its children.
class SceneGraph : public Transform {
public:
    using ObjectList = std::list<Transform*>;

    /// The process's world (created on first use, never destroyed), for the
    /// programs that keep one. Code below the program is handed its world.
    static SceneGraph* getInstance();

    /// A world of its own besides the process's (a program may keep several,
    /// as the swarm does, one per player).
    SceneGraph();
    ~SceneGraph() override;

    /// Appends the object to its type's list (created on first use) and enters
    /// it in the id map. Called by attach.
    void addTransformToType(Transform* object, SceneGraphType::SceneGraphType type);

    /// The list of that type, or null when no object of the type was ever attached.
    ObjectList* getListOfType(SceneGraphType::SceneGraphType type);

    /// The object with that id, or null. Id 0 is never indexed.
    Transform* getOBjectById(long long id) const;

    /// Queues an attached object for deletion at the next applyRemoveList; it
    /// stays fully alive until then. Queueing twice is harmless. Objects with
    /// id 0, objects not attached to the root and objects the removal filter
    /// refuses are reported and kept.
    void addToRemoveList(Transform* object);

    /// Unhooks and deletes every queued object, in queueing order.
    void applyRemoveList();

    /// Players this program controls (not replicas); 0 without a player list.
    unsigned int numberOfPlayers() const;
    /// Players held as replicas of another server's.
    unsigned int numberOfReplicas() const;

    /// True when the object is queued for deletion.
    bool isQueuedForRemoval(Transform const* object) const;
    std::size_t removeListSize() const { return removeList.size(); }

    /// A program-specific veto on removals (the client refuses to remove its
    /// own player). Returns true to refuse; the filter reports why itself.
    using RemovalFilter = std::function<bool(Transform const&)>;
    void setRemovalFilter(RemovalFilter filter) { removalFilter = std::move(filter); }

    /// Where this world's game objects reach the network facade that works
    /// on it (not owned; null: nowhere, the objects' reports go unheard).
    /// The facade sets its own at init and takes them back when it goes.
    void setNetworkHooks(WorldNetworkHooks* hooks) { networkHooks = hooks; }
    WorldNetworkHooks* getNetworkHooks() const { return networkHooks; }

    /// Deletes every object and forgets every list, the removal filter
    /// included (the network hooks stay). For tests and orderly shutdown.
    void reset();

    /// Updating on demand, for a world nobody draws (a headless player): the
    /// program advances the world's clock every frame instead of calling
    /// update(), and an object is updated only when it is caught up, by the
    /// seconds it owes since its last update (or since it was attached). Its
    /// game logic (predictions, silence, lifetimes) then runs in one step
    /// for the whole span. The dispatcher catches an object up before it
    /// takes a sample or is destroyed, so samples are weighed against where
    /// the prediction has it now. A world that calls update() every frame
    /// never advances the clock, and catching up does nothing there.
    void advanceClock(double seconds) { clockSeconds += seconds; }
    double clock() const { return clockSeconds; }
    /// Updates `object` (attached to this root) by what it owes.
    void catchUp(Transform& object);
    /// catchUp on every object; objects attached meanwhile owe nothing.
    void catchUpAll();

private:
    ObjectList const* findList(SceneGraphType::SceneGraphType type) const;

    /// Queued objects, in order, without duplicates (the set guards that).
    std::list<Transform*> removeList;
    std::unordered_set<Transform const*> queued;
    std::list<std::pair<SceneGraphType::SceneGraphType, ObjectList>> typeLists;
    /// Every attached object (id 0 included) in one array, for catchUpAll:
    /// walking the children's list would cost a cache miss per node before
    /// each object's own. Removal moves the last object into the gap.
    std::vector<Transform*> catchUpOrder;
    IdIndex objectsById;
    RemovalFilter removalFilter;
    WorldNetworkHooks* networkHooks = nullptr;
    double clockSeconds = 0.0;
};
