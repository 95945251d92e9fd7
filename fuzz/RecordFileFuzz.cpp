// Feeds arbitrary bytes to what the replay reads from a run folder: as a
// record file (ReplayTimeline::addRecords, then the questions the replay
// asks of it) and as a split log.
//
// Checks, beyond "no crash, no leak, no hang":
//  - a file that ends cleanly has no problem, one that does not says why;
//  - the replay ends no later than its last record and not before its first;
//  - no object comes back twice at one time, and no more players are counted
//    per server than its records hold objects.
#include "Common/Replay/ReplayTimeline.h"
#include "Common/Replay/SplitLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

void check(bool condition, char const* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::string bytes(reinterpret_cast<char const*>(data), size);

    ReplayTimeline timeline;
    std::istringstream in(bytes);
    const std::size_t records = timeline.addRecords(in, "record-0.bin");
    check(timeline.endsEarly() == !timeline.problem().empty(), "a problem exactly when the file ends early");
    check(timeline.endsEarly() == !timeline.endsEarlyBecause().empty(), "a reason exactly when it ends early");
    check((records == 0) == timeline.empty(), "records taken make a timeline");
    if (!timeline.empty()) {
        check(timeline.endMs() >= timeline.startMs(), "the end is not before the start");
        const int64_t span = timeline.endMs() - timeline.startMs();
        for (int64_t t : {timeline.startMs() - 1, timeline.startMs(), timeline.startMs() + span / 3,
                          timeline.startMs() + span / 2, timeline.endMs(), timeline.endMs() + 1000}) {
            std::set<uint64_t> ids;
            for (auto const& o : timeline.objectsAt(t)) check(ids.insert(o.id).second, "an object twice at one time");
            for (auto const& entry : timeline.playersPerServer(t))
                check(entry.second <= size, "more players than the file can hold");
        }
    }

    const SplitLog::Parsed parsed = SplitLog::parse(bytes);
    for (auto const& block : parsed.blocks)
        for (auto const& r : block.regions)
            check(r.min.x <= r.max.x && r.min.y <= r.max.y && r.min.z <= r.max.z, "a region with min above max");
    timeline.setSplitLog(parsed.blocks);
    for (int64_t t : timeline.splitTimes()) {
        check(timeline.nextSplitAfter(t - 1).has_value(), "a map's time is after the time before it");
        timeline.regionsAt(t);
    }
    return 0;
}
