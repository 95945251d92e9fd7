#pragma once
#include "Common/Math/Vector3.h"
#include "Common/PredictionManager/InterestHook.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/// Decides which of this server's objects each of its clients and watchers
/// hears of, when the server runs with an interest radius R > 0 (with R = 0
/// there is no interest manager and everything goes to everyone).
///
/// A receiver is told of an object once it lies within R of the receiver's own
/// ship, and of its removal once it lies beyond R + 10 % (the hysteresis keeps
/// an object at the edge from coming and going). Its own ship is always
/// included, and so is a shot that will pass within ReachMargin of the ship if
/// both hold their courses, wherever it is now. The two team ships are never
/// sent: every program has them. Only objects this server controls count;
/// a replica is its controller's to describe.
///
/// Receivers are told apart by qport, which a client keeps on every server
/// and across hand-overs. A watcher's own ship is the one its client reports
/// (the client sends it to every server it watches); until then the watcher
/// is told of nothing.
///
/// Main thread only. Fed once per tick by the networked objects (update) and
/// by the sender; asked at the flush (decide).
class InterestManager : public InterestHook {
public:
    /// One object of this tick.
    struct Object {
        uint64_t id = 0;
        int type = 0;  ///< scene-graph type: 0 player, 1 projectile
        Vector3 position;
        Vector3 velocity;
        float lifetimeLeft = 0.0f;  ///< projectiles: seconds still to fly
    };

    /// A shot counts as reaching a ship whose course it will pass within this
    /// many units (its own and the ship's velocity kept).
    static constexpr float ReachMargin = 25.0f;
    /// A known shot is kept while it passes within this many.
    static constexpr float ReachKeepMargin = 40.0f;
    /// Shots are checked against the course of each receiver every this many
    /// flushes (receivers take turns); the distance rule runs every flush.
    static constexpr unsigned ReachCheckEvery = 5;
    /// How much farther than R a known object must be to be dropped.
    static constexpr float LeaveFactor = 1.1f;
    /// A receiver not seen at a flush for this many flushes is forgotten.
    static constexpr unsigned ForgetAfterFlushes = 90;

    explicit InterestManager(float radius);

    float radius() const { return enterRadius; }
    float leaveRadius() const { return dropRadius; }

    // --- the rules ----------------------------------------------------------
    /// Whether an object `distance` away is of interest: within R, or within
    /// the leave radius for an object the receiver knows already.
    bool withinRadius(float distance, bool known) const;
    /// Whether a shot at `shot` with `shotVelocity` and `lifetimeLeft` seconds
    /// to fly passes within `margin` of a ship at `ship` flying `shipVelocity`.
    static bool canReach(Vector3 const& shot, Vector3 const& shotVelocity, float lifetimeLeft, Vector3 const& ship,
                         Vector3 const& shipVelocity, float margin);
    /// The square of the closest distance such a shot comes to such a ship
    /// within `lifetimeLeft` seconds (from now on).
    static float closestApproachSquared(Vector3 const& shot, Vector3 const& shotVelocity, float lifetimeLeft,
                                        Vector3 const& ship, Vector3 const& shipVelocity);

    // --- this tick's objects ------------------------------------------------
    /// InterestHook: notes a controlled object after it moved.
    void update(NetworkObject* object) override;
    /// Notes `object` (again: the newest note of an id wins).
    void note(Object const& object);
    /// Whether `id` was noted this tick.
    bool noted(uint64_t id) const { return index.count(id) != 0; }
    /// `id` is being removed this tick: it is nobody's interest any more.
    void unnote(uint64_t id);

    // --- receivers --------------------------------------------------------------
    /// A watcher's client reported its own ship.
    void watcherShip(uint32_t qport, uint64_t shipId, Vector3 const& position);
    /// The own ship of the receiver `qport`, if known.
    std::optional<uint64_t> shipOf(uint32_t qport) const;
    /// Whether the receiver `qport` has been told of `id`.
    bool knows(uint32_t qport, uint64_t id) const;
    /// The receiver `qport` has been told of `id` / of its removal.
    void learn(uint32_t qport, uint64_t id);
    void forget(uint32_t qport, uint64_t id);

    /// What one receiver must be told at this flush besides what was queued.
    struct Change {
        std::vector<uint64_t> enter;  ///< describe these (ObjectInfo) before any update of them
        std::vector<uint64_t> leave;  ///< remove these (ObjectDestroy)
    };
    /// The receiver `qport` with its own ship `shipId` (0: use the reported
    /// ship of a watcher) at `center` (none: look it up among this tick's
    /// objects or take the reported position). Updates what it knows: after
    /// this, it knows every entered object and no left one; objects that are
    /// no longer this server's (handed over or gone) are forgotten without a
    /// message.
    Change decide(uint32_t qport, uint64_t shipId, std::optional<Vector3> center);

    /// Ends the flush: this tick's objects are dropped, receivers not decided
    /// for a long time are forgotten.
    void endFlush();

    size_t receiversKnown() const { return receivers.size(); }

private:
    struct Receiver {
        std::unordered_set<uint64_t> known;
        uint64_t reportedShip = 0;
        Vector3 reportedPosition;
        bool reported = false;
        unsigned lastSeenFlush = 0;
        unsigned turn = 0;  ///< which flushes check shots against its course
    };
    using CellKey = int64_t;
    /// An object in its cell: its position kept beside it for the distance test.
    struct CellEntry {
        Vector3 position;
        size_t index;  ///< position in objects
    };
    /// This tick's shots that can still fly, column by column.
    struct ShotTable {
        std::vector<size_t> index;  ///< position in objects
        std::vector<float> px, py, pz, vx, vy, vz, lifetime;
        void add(Object const& shot, size_t objectIndex);
        /// closestApproachSquared of every shot to the ship, in table order.
        void approaches(Vector3 const& ship, Vector3 const& shipVelocity, std::vector<float>& out) const;
    };

    CellKey cellOf(Vector3 const& position) const;
    /// Buckets this tick's objects by cell and tables its shots, once per flush.
    void buildCells();

    float enterRadius;
    float dropRadius;
    float cellSize;
    unsigned flushes = 0;
    unsigned nextTurn = 0;
    std::vector<Object> objects;                       ///< this tick's, noted order
    std::unordered_map<uint64_t, size_t> index;        ///< id -> position in objects
    std::unordered_map<CellKey, std::vector<CellEntry>> cells;
    ShotTable shots;
    std::vector<uint64_t> marks;  ///< per object: the last decision that wanted it
    uint64_t decisions = 0;
    std::vector<size_t> scratchWanted;
    std::vector<float> scratchApproaches;
    bool cellsBuilt = true;
    std::unordered_map<uint32_t, Receiver> receivers;
};
