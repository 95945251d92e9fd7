/*
 * Keeps the replay's time as a double of synced ms, so quarter-speed steps of a fraction of a ms
 * add up instead of rounding away. It keeps a reference to the timeline, which must outlive it.
 */
#include "Common/Replay/ReplayPlayback.h"

#include "Common/Replay/ReplayTimeline.h"

#include <algorithm>

ReplayPlayback::ReplayPlayback(ReplayTimeline const& timeline)
    : timeline(timeline), now(static_cast<double>(timeline.startMs())) {}

void ReplayPlayback::advance(double seconds) {
    if (paused || seconds <= 0.0) return;
    // A 0.016 s frame at speed 2 adds 32 ms, never past the end.
    now = std::min(now + seconds * 1000.0 * speed(), static_cast<double>(timeline.endMs()));
}

void ReplayPlayback::faster() { speedIndex = std::min(speedIndex + 1, SpeedCount - 1); }

void ReplayPlayback::slower() { speedIndex = std::max(speedIndex - 1, 0); }

bool ReplayPlayback::jumpToNextSplit() {
    const std::optional<int64_t> next = timeline.nextSplitAfter(nowMs());
    if (!next || *next > timeline.endMs()) return false;
    // A split before the first record is clamped to the start.
    now = static_cast<double>(std::max(*next, timeline.startMs()));
    return true;
}

bool ReplayPlayback::atEnd() const { return now >= static_cast<double>(timeline.endMs()); }
