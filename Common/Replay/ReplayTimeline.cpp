/*
 * Builds per-server frame lists from record streams and answers questions about a time. addRecords
 * reads a stream through RecordStream::Reader and hands each record to addRecord, which turns it
 * into a frame sorted by object id; the object limit, an out-of-order record or a broken stream
 * stops reading and sets brokenEnd, which caps endMs. objectsAt and playersPerServer binary-search
 * each server's frames for the last one at or before the time; regionsAt and nextSplitAfter do the
 * same over the split-log maps that setSplitLog sorts.
 */
#include "Common/Replay/ReplayTimeline.h"

#include "Common/Replay/RecordStream.h"

#include <algorithm>
#include <climits>

namespace {

Quaternion blend(Quaternion const& a, Quaternion b, float t) {
    Quaternion q = Quaternion::Slerp(a, b, t);
    // Normalising keeps the blended quaternion at unit length despite float error.
    q.normalise();
    return q;
}

ReplayTimeline::Object const* findObject(std::vector<ReplayTimeline::Object> const& objects, uint64_t id) {
    // Binary search needs `objects` sorted by id, as addRecord leaves every frame.
    auto it = std::lower_bound(objects.begin(), objects.end(), id,
                               [](ReplayTimeline::Object const& o, uint64_t v) { return o.id < v; });
    return it != objects.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

std::size_t ReplayTimeline::addRecords(std::istream& in, std::string const& name) {
    RecordStream::Reader reader(in, name);
    Veltra::ReplayRecord record;
    std::size_t taken = 0;
    std::optional<int64_t> last;
    RecordStream::Reader::Status status;
    std::string stop;
    while ((status = reader.next(record)) == RecordStream::Reader::Status::Record) {
        // Checked before adding, so the total never passes the limit; the record that would pass
        // it is dropped and the file is treated as broken. reader.records() already counts this
        // record, so the message names it.
        if (objectStates + static_cast<std::size_t>(record.objects_size()) > objectLimit) {
            stop = name + ": record " + std::to_string(reader.records()) + " would take the replay over " +
                   std::to_string(objectLimit) + " object states; the rest is left out";
            status = RecordStream::Reader::Status::Broken;
            break;
        }
        if (!addRecord(record)) {
            stop = name + ": record " + std::to_string(reader.records()) + " is older than the one before it";
            status = RecordStream::Reader::Status::Broken;
            break;
        }
        // `last` is the time of the last record actually taken, where a broken file's replay ends.
        last = record.syncedtime();
        ++taken;
    }
    if (status == RecordStream::Reader::Status::Broken) {
        // The timeline's own reason for stopping wins over the reader's.
        if (stop.empty()) stop = reader.problem();
        addProblem(stop);
        // A file broken before its first whole record ends the replay at its start.
        const int64_t cut = last ? *last : INT64_MIN;
        // With several broken files the earliest cut is kept, so the replay ends where the first
        // file breaks and reports that file's reason.
        if (!brokenEnd || cut < *brokenEnd) {
            brokenEnd = cut;
            endReason = stop;
        }
    }
    return taken;
}

bool ReplayTimeline::addRecord(Veltra::ReplayRecord const& record) {
    // A server's list is created on its first record.
    std::vector<Frame>& serverFrames = frames[record.serverid()];
    const int64_t time = record.syncedtime();
    // Equal times are accepted; only a strictly older record is refused.
    if (!serverFrames.empty() && time < serverFrames.back().timeMs) return false;
    objectStates += static_cast<std::size_t>(record.objects_size());
    Frame frame{time, {}};
    frame.objects.reserve(static_cast<std::size_t>(record.objects_size()));
    for (Veltra::RecordedObject const& o : record.objects()) {
        Object object;
        object.id = o.id();
        object.type = o.objecttype();
        object.blueTeam = o.blueteam();
        object.position = Vector3(o.position().x(), o.position().y(), o.position().z());
        object.orientation =
            Quaternion(o.orientation().w(), o.orientation().x(), o.orientation().y(), o.orientation().z());
        object.health = o.health();
        object.serverId = record.serverid();
        frame.objects.push_back(object);
    }
    std::sort(frame.objects.begin(), frame.objects.end(), [](Object const& a, Object const& b) { return a.id < b.id; });
    // A record's own duplicates (never written) would make lookups ambiguous.
    frame.objects.erase(std::unique(frame.objects.begin(), frame.objects.end(),
                                    [](Object const& a, Object const& b) { return a.id == b.id; }),
                        frame.objects.end());
    // `start` is the earliest first record over all servers.
    if (!hasFrames || time < start) start = time;
    hasFrames = true;
    serverFrames.push_back(std::move(frame));
    return true;
}

void ReplayTimeline::setSplitLog(std::vector<SplitLog::Block> blocks) {
    maps = std::move(blocks);
    // stable_sort keeps maps of equal time in file order, so regionsAt and nextSplitAfter, which
    // look past every map at a time, settle on the later one.
    std::stable_sort(maps.begin(), maps.end(),
                     [](SplitLog::Block const& a, SplitLog::Block const& b) { return a.syncedTimeMs < b.syncedTimeMs; });
}

void ReplayTimeline::addProblem(std::string const& text) {
    if (!problems.empty()) problems += "\n";
    problems += text;
}

int64_t ReplayTimeline::endMs() const {
    int64_t last = start;
    for (auto const& entry : frames)
        if (!entry.second.empty()) last = std::max(last, entry.second.back().timeMs);
    // The cut never goes below start: start 1000, last 9000 and a brokenEnd of INT64_MIN give
    // 1000.
    return brokenEnd ? std::max(start, std::min(last, *brokenEnd)) : last;
}

std::vector<ReplayTimeline::Object> ReplayTimeline::objectsAt(int64_t timeMs) const {
    struct Found {
        Object object;
        int64_t recordTime;
    };
    std::map<uint64_t, Found> found;
    for (auto const& entry : frames) {
        std::vector<Frame> const& list = entry.second;
        // `after` is the first frame strictly later than timeMs, so its predecessor is the newest
        // at or before it.
        auto after = std::upper_bound(list.begin(), list.end(), timeMs,
                                      [](int64_t t, Frame const& f) { return t < f.timeMs; });
        if (after == list.begin()) continue;
        Frame const& a = *std::prev(after);
        // A next frame more than MaxGapMs away is not used for interpolation.
        Frame const* b = after != list.end() && after->timeMs - a.timeMs <= MaxGapMs ? &*after : nullptr;
        // With no usable next frame, a server's objects are held for HoldMs and then dropped:
        // frame at 1000, next at 2500, time 1300 gives 300 > 250, skipped.
        if (!b && timeMs - a.timeMs > HoldMs) continue;
        // Frame 1000, next 1100, time 1025 gives t = 0.25; equal times give 0.
        const float t = b && b->timeMs > a.timeMs
                            ? static_cast<float>(timeMs - a.timeMs) / static_cast<float>(b->timeMs - a.timeMs)
                            : 0.0f;
        for (Object const& from : a.objects) {
            Object now = from;
            // An object missing from the next frame keeps its earlier state; one found there takes
            // that frame's health outright.
            if (Object const* to = b ? findObject(b->objects, from.id) : nullptr) {
                now.position = Vector3::lerp(from.position, to->position, t);
                now.orientation = blend(from.orientation, to->orientation, t);
                now.health = to->health;
            }
            auto it = found.find(from.id);
            // The newest frame wins during a hand-over; on equal times the strict comparison keeps
            // the first server in map order, the lowest id.
            if (it == found.end() || it->second.recordTime < a.timeMs) found[from.id] = Found{now, a.timeMs};
        }
    }
    std::vector<Object> result;
    result.reserve(found.size());
    // The map leaves the result sorted by object id.
    for (auto const& entry : found) result.push_back(entry.second.object);
    return result;
}

std::map<uint32_t, unsigned> ReplayTimeline::playersPerServer(int64_t timeMs) const {
    std::map<uint32_t, unsigned> result;
    for (auto const& entry : frames) {
        std::vector<Frame> const& list = entry.second;
        auto after = std::upper_bound(list.begin(), list.end(), timeMs,
                                      [](int64_t t, Frame const& f) { return t < f.timeMs; });
        unsigned players = 0;
        if (after != list.begin()) {
            Frame const& a = *std::prev(after);
            // The same rule as objectsAt: held for HoldMs, or a next frame close enough to
            // interpolate.
            const bool current = timeMs - a.timeMs <= HoldMs ||
                                 (after != list.end() && after->timeMs - a.timeMs <= MaxGapMs);
            if (current)
                players = static_cast<unsigned>(
                    std::count_if(a.objects.begin(), a.objects.end(), [](Object const& o) { return o.type == 0; }));
        }
        // Every server gets an entry, zero when it has no current frame.
        result[entry.first] = players;
    }
    return result;
}

std::vector<SplitLog::Region> ReplayTimeline::regionsAt(int64_t timeMs) const {
    auto after = std::upper_bound(maps.begin(), maps.end(), timeMs,
                                  [](int64_t t, SplitLog::Block const& b) { return t < b.syncedTimeMs; });
    // Before the first map there are no regions.
    if (after == maps.begin()) return {};
    return std::prev(after)->regions;
}

std::optional<int64_t> ReplayTimeline::nextSplitAfter(int64_t timeMs) const {
    auto after = std::upper_bound(maps.begin(), maps.end(), timeMs,
                                  [](int64_t t, SplitLog::Block const& b) { return t < b.syncedTimeMs; });
    // Strictly after: called at a map's own time it gives the next map, so repeated jumps move on.
    if (after == maps.end()) return std::nullopt;
    return after->syncedTimeMs;
}

std::vector<int64_t> ReplayTimeline::splitTimes() const {
    std::vector<int64_t> times;
    for (SplitLog::Block const& b : maps) times.push_back(b.syncedTimeMs);
    return times;
}
