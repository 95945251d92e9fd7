#pragma once
#include "Common/Math/Vector3.h"
#include "Common/PredictionManager/InterestHook.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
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
/// by the sender; asked at the flush (decideAll, or decide for one).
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
    /// flushes (receivers take turns by qport: flushes where the flush count
    /// plus the qport is a multiple of it); the distance rule runs every flush.
    static constexpr unsigned ReachCheckEvery = 5;
    /// How much farther than R a known object must be to be dropped.
    static constexpr float LeaveFactor = 1.1f;
    /// A receiver not seen at a flush for this many flushes is forgotten.
    static constexpr unsigned ForgetAfterFlushes = 90;

    explicit InterestManager(float radius);

    float radius() const { return enterRadius; }
    float leaveRadius() const { return dropRadius; }
    /// Whether the scans run on the processor's widest vectors where it has
    /// them (the default) or on the portable loops. Both decide the same;
    /// tests run both, whatever the machine prefers.
    void useWideVectors(bool on);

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
    bool noted(uint64_t id) const { return positionOf(id) >= 0; }
    /// Where `id` stands among this tick's objects (0 to objectCount() - 1,
    /// the order they were noted in), or -1 if it was not noted.
    int64_t positionOf(uint64_t id) const;
    /// Objects noted this tick, unnoted ones included.
    size_t objectCount() const { return objects.size(); }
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
        /// Describe these (ObjectInfo) before any update of them: the own ship
        /// first, then in the order they were noted this tick.
        std::vector<uint64_t> enter;
        /// Remove these (ObjectDestroy), in the order they were noted this tick.
        std::vector<uint64_t> leave;
        /// Known objects forgotten without a message: no longer this server's
        /// (handed over, or removed this tick; unnote).
        std::vector<uint64_t> dropped;
    };
    /// The receiver `qport` with its own ship `shipId` (0: use the reported
    /// ship of a watcher) at `center` (none: look it up among this tick's
    /// objects or take the reported position). Updates what it knows: after
    /// this, it knows every entered object and no left or dropped one.
    Change decide(uint32_t qport, uint64_t shipId, std::optional<Vector3> center);
    /// One receiver's decision among those of a flush.
    struct Request {
        uint32_t qport = 0;
        uint64_t shipId = 0;
        std::optional<Vector3> center;
    };
    /// decide() for each request, in one go (what each is told is the same as
    /// one by one, in the order given): the shots are read once for all of
    /// them, and receivers near each other are decided one after the other.
    std::vector<Change> decideAll(std::vector<Request> const& requests);
    /// The same into `changes` (one per request), keeping the room its lists
    /// had: a caller that keeps them from flush to flush allocates little.
    void decideAll(std::vector<Request> const& requests, std::vector<Change>& changes);
    /// Calls `visit(id, position)` for every object of this tick the
    /// receiver `qport` knows (as its last decision left it, with later learn
    /// and forget), in no particular order.
    template <class Visit>
    void forEachKnown(uint32_t qport, Visit visit) const {
        auto found = receivers.find(qport);
        if (found == receivers.end()) return;
        std::vector<uint64_t> const& known = found->second.known;
        for (size_t word = 0; word < known.size(); ++word)
            for (uint64_t bits = known[word]; bits != 0; bits &= bits - 1) {
                const size_t slot = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                if (slots[slot].position >= 0) visit(slotIds[slot], static_cast<size_t>(slots[slot].position));
            }
    }

    /// Ends the flush: this tick's objects are dropped, receivers not decided
    /// for a long time are forgotten.
    void endFlush();

    size_t receiversKnown() const { return receivers.size(); }

private:
    /// Every object noted lately keeps its slot from tick to tick, so what a
    /// receiver knows is a set of slots, one bit each, looked at without
    /// hashing. A slot not noted in a flush is freed at its end, and its bit
    /// cleared in every receiver. The state a decision looks at is kept apart
    /// from the ids, so that it stays in the cache.
    struct Slot {
        int32_t position = -1;  ///< index in objects this tick; -1 not noted (or unnoted)
        uint32_t entry = 0;     ///< index in the grid's columns, once built (while position >= 0)
    };
    using SlotSet = std::vector<uint64_t>;  ///< bit per slot; words beyond its end are clear
    static bool contains(SlotSet const& set, size_t slot) {
        return slot / 64 < set.size() && (set[slot / 64] >> (slot % 64) & 1u) != 0;
    }
    struct Receiver {
        SlotSet known;
        uint64_t reportedShip = 0;
        Vector3 reportedPosition;
        bool reported = false;
        unsigned lastSeenFlush = 0;
    };
    /// This tick's objects bucketed by cell of a uniform grid over their
    /// bounding box, cells about the leave radius wide (columns, by cell).
    struct Grid {
        float minX = 0, minY = 0, minZ = 0;
        float cell = 1.0f;
        float inverse = 1.0f;  ///< of cell
        int dimX = 0, dimY = 0, dimZ = 0;
        std::vector<uint32_t> start;  ///< per cell, then one past the last: range in the columns
        std::vector<float> x, y, z;
        std::vector<uint32_t> object;  ///< position in objects
        std::vector<uint32_t> slot;    ///< its slot
        std::vector<uint32_t> nearSlot;     ///< scratch of a query: slots found near, marked if within R
        std::vector<double> gaps;           ///< scratch of a query: squared gaps to its cells, per axis
        int cellIndexOf(float value, float min, int dim) const;
    };
    /// This tick's shots that can still fly, column by column.
    struct ShotTable {
        std::vector<uint32_t> entry;  ///< index in the grid's columns
        std::vector<float> px, py, pz, vx, vy, vz, lifetime;
        bool wide = false;  ///< collectClose on the widest vectors
        /// Room for `count` shots (their values unset).
        void resize(size_t count);
        /// Shot `k` is `shot`, at `gridEntry` in the grid's columns.
        void set(size_t k, Object const& shot, uint32_t gridEntry);
        /// Shots whose courses are bounded at a time, in chunks.
        static constexpr size_t Block = 512;
        static constexpr size_t Chunk = 64;
        static_assert(Block / Chunk <= 32, "a chunk mask has 32 bits");
        /// Marks in maybe[0 .. end - begin) the shots `begin` to `end` (at
        /// most a Block) whose closest approach to the ship may be within
        /// `within` (squared): a bound without division, wide enough for the
        /// float arithmetic, which never leaves such a shot out and leaves
        /// out nearly every other. Returns a mask of the chunks holding one.
        uint32_t mayPass(Vector3 const& ship, Vector3 const& shipVelocity, size_t begin, size_t end, float within,
                         uint8_t* maybe) const;
        /// closestApproachSquared of shot `k` as the wide loops work it out,
        /// lane by lane.
        float approach(Vector3 const& ship, Vector3 const& shipVelocity, size_t k) const;
        /// Appends (index, closestApproachSquared) of every shot `begin` to
        /// `end` (at most a Block) whose approach is within `within`, in
        /// table order.
        void collectClose(Vector3 const& ship, Vector3 const& shipVelocity, size_t begin, size_t end, float within,
                          std::vector<std::pair<uint32_t, float>>& close) const;
        /// Drops every shot, keeping the room.
        void clear();
    };

    /// A request with its receiver found and its centre worked out.
    struct Resolved {
        Receiver* receiver = nullptr;
        int64_t shipPosition = -1;
        std::optional<Vector3> center;
        Vector3 shipVelocity;
        bool checkShots = false;
        /// Shots passing within the keep margin: shot table index, approach squared.
        std::vector<std::pair<uint32_t, float>> closeShots;
    };
    void decideOne(Resolved& request, Change& change);

    /// The slot of `id`, or -1.
    int64_t slotOf(uint64_t id) const;
    /// The slot of `id`, made if it has none.
    uint32_t slotFor(uint64_t id);
    /// Buckets this tick's objects by cell and tables its shots, once per flush.
    void buildCells();
    /// Finds the entries within the leave radius of `center`, into the
    /// grid's nearSlot; returns how many.
    size_t findNear(Vector3 const& center);

    float enterRadius;
    float dropRadius;
    unsigned flushes = 0;
    std::vector<Object> objects;          ///< this tick's, noted order
    std::vector<uint32_t> objectSlot;     ///< slot of each of objects
    std::vector<Slot> slots;
    std::vector<uint64_t> slotIds;         ///< per slot: its object's id; 0 free
    std::vector<unsigned> slotNotedFlush;  ///< per slot: the flush it was last noted in
    std::vector<uint32_t> freeSlots;
    std::unordered_map<uint64_t, uint32_t> slotIndex;  ///< id -> slot, for every slot in use
    Grid grid;
    ShotTable shots;
    SlotSet slotsInUse;  ///< every slot with an id
    SlotSet notedSlots;  ///< slots of this tick's objects, once the cells are built
    /// Words of the slot sets holding a slot in use that is not noted this
    /// tick (worked out for each batch of decisions): only there can a
    /// receiver know something that is no longer ours.
    std::vector<uint32_t> goneWords;
    SlotSet shotSlots;   ///< and of its shots
    SlotSet scratchWanted;  ///< a decision's: what stays or comes in, then what leaves; clear after
    SlotSet noSlots;        ///< no slot at all
    std::vector<uint32_t> scratchBlocks;
    std::vector<uint64_t> scratchByCell;
    std::vector<uint32_t> scratchEntering;
    std::vector<uint32_t> scratchLeaving;
    std::vector<uint32_t> scratchCellOf;
    std::vector<uint32_t> scratchNext;
    std::vector<Resolved> scratchResolved;
    bool cellsBuilt = true;
    std::unordered_map<uint32_t, Receiver> receivers;
};
