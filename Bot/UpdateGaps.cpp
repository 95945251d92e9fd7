/*
 * Tracks the gaps between own-ship samples. Each sample closes the previous gap and records it.
 * masterChanged shifts the two newest hand-over times and re-checks gaps closed within the window,
 * because a gap can close before the hand-over it belongs to is announced. The two longest queries
 * also count the gap still open up to the caller's now.
 */
#include "Bot/UpdateGaps.h"

#include <algorithm>

void UpdateGaps::sample(double seconds) {
    // The first sample only starts the clock, since there is no earlier sample to close a gap
    // with; samples at 2.0 and 2.5 then record a 0.5 gap.
    if (count > 0) considerClosedGap(lastSample, seconds);
    lastSample = seconds;
    ++count;
}

void UpdateGaps::masterChanged(double seconds) {
    recentHandOvers[1] = recentHandOvers[0];
    recentHandOvers[0] = seconds;
    ++handOverCount;
    // Gaps may have closed just before the new master was announced (the new
    // server's updates can arrive first).
    for (auto const& gap : recentGaps)
        if (nearHandOver(gap.first, gap.second))
            longestClosedAtHandOver = std::max(longestClosedAtHandOver, gap.second - gap.first);
}

void UpdateGaps::considerClosedGap(double from, double to) {
    const double gap = to - from;
    longestClosed = std::max(longestClosed, gap);
    if (nearHandOver(from, to)) longestClosedAtHandOver = std::max(longestClosedAtHandOver, gap);
    recentGaps.emplace_back(from, to);
    while (!recentGaps.empty() && recentGaps.front().second < to - HandOverWindow) recentGaps.pop_front();
}

bool UpdateGaps::nearHandOver(double from, double to) const {
    // Before the second hand-over only the filled slot is read, so the zero that starts in the
    // empty slot is never taken for a hand-over time.
    const size_t known = std::min<size_t>(handOverCount, 2);
    for (size_t i = 0; i < known; ++i) {
        const double at = recentHandOvers[i];
        // Overlap of [from, to] with [at - 1, at + 1]: with a hand-over at 10, a gap from 8.5 to
        // 9.2 counts (9.2 >= 9), while one from 7.0 to 8.9 does not.
        if (to >= at - HandOverWindow && from <= at + HandOverWindow) return true;
    }
    return false;
}

double UpdateGaps::longest(double now) const {
    // With no sample yet there is no open gap, so the result is 0 however late now is.
    if (count == 0) return 0.0;
    return std::max(longestClosed, now - lastSample);
}

double UpdateGaps::longestAtHandOver(double now) const {
    double result = longestClosedAtHandOver;
    if (count > 0 && nearHandOver(lastSample, now)) result = std::max(result, now - lastSample);
    return result;
}
