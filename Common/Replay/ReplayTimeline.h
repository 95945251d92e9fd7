#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Replay/SplitLog.h"

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Veltra {
class ReplayRecord;
}

/// A recorded run as a function of synced time: where every recorded object
/// is, which server controls which region, and how many players each server
/// has. Holds no drawing and no clock of its own: the replay asks it about
/// a time.
class ReplayTimeline {
public:
    /// A record's objects stand for this long after it when no later record
    /// of their server follows (a server records ten times a second).
    static constexpr int64_t HoldMs = 250;
    /// Two records of a server further apart than this are not
    /// interpolated between: the server stalled or stopped recording.
    static constexpr int64_t MaxGapMs = 1000;
    /// The object states a timeline keeps (about 64 bytes each in memory):
    /// an hour of the default scenario's four servers is about 10 million.
    /// A file beyond it is read as if it were cut off there.
    static constexpr std::size_t DefaultObjectLimit = 20'000'000;

    /// What a recorded object is at a moment.
    struct Object {
        uint64_t id = 0;
        int type = 0;  ///< 0 player, 1 projectile
        bool blueTeam = false;
        Vector3 position;
        Quaternion orientation;
        float health = 0.0f;
        uint32_t serverId = 0;  ///< the server whose record it comes from
    };

    /// Adds the records of one server's file. Reads until the end or the
    /// first cut-off or malformed record (or a record older than the one
    /// before it); then the replay ends at the last whole record read, and
    /// problem() says where. Returns the number of records taken.
    std::size_t addRecords(std::istream& in, std::string const& name);
    /// Adds one record (in time order per server). False, and nothing
    /// added, if it is older than the server's last one.
    bool addRecord(Veltra::ReplayRecord const& record);
    /// Replaces the limit on object states (tests).
    void setObjectLimit(std::size_t limit) { objectLimit = limit; }
    /// Takes the region maps of a split log.
    void setSplitLog(std::vector<SplitLog::Block> blocks);
    /// Notes a problem found outside the records (the split log's).
    void addProblem(std::string const& text);

    bool empty() const { return !hasFrames; }
    /// The first recorded time.
    int64_t startMs() const { return start; }
    /// The last time the replay plays: the last record, or the last whole
    /// record of the earliest broken file.
    int64_t endMs() const;
    /// Empty, or every problem met while loading, one per line.
    std::string const& problem() const { return problems; }
    /// True when a broken file cut the replay short.
    bool endsEarly() const { return brokenEnd.has_value(); }
    /// Why it ends early: the problem of the file that cut it shortest.
    std::string const& endsEarlyBecause() const { return endReason; }

    /// Every object at `timeMs`: positions interpolated linearly and
    /// orientations spherically between the records of its server either
    /// side of the time; an object its server's next record no longer holds
    /// stays where it was until that record. An object found in several
    /// servers' records (during a hand-over) is taken once, from the newest
    /// record holding it.
    std::vector<Object> objectsAt(int64_t timeMs) const;
    /// Per server: the players in its newest record at or before `timeMs`
    /// (within HoldMs, otherwise none).
    std::map<uint32_t, unsigned> playersPerServer(int64_t timeMs) const;
    /// The regions of the newest map of the split log at or before `timeMs`;
    /// none before the first.
    std::vector<SplitLog::Region> regionsAt(int64_t timeMs) const;
    /// The time of the first map after `timeMs`, if any.
    std::optional<int64_t> nextSplitAfter(int64_t timeMs) const;
    /// The times of every map of the split log.
    std::vector<int64_t> splitTimes() const;

private:
    struct Frame {
        int64_t timeMs;
        std::vector<Object> objects;  ///< sorted by id
    };

    std::map<uint32_t, std::vector<Frame>> frames;  ///< per server, in time order
    std::vector<SplitLog::Block> maps;
    int64_t start = 0;
    bool hasFrames = false;
    std::size_t objectStates = 0;
    std::size_t objectLimit = DefaultObjectLimit;
    std::optional<int64_t> brokenEnd;
    std::string problems;
    std::string endReason;
};
