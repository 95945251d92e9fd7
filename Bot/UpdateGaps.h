#pragma once
#include <cstddef>
#include <deque>
#include <utility>

/// The gaps between successive samples of the player's own ship, as the
/// headless player sees them: the longest over the run, and the longest near
/// each change of master (a hand-over). A gap near a hand-over is one whose
/// span [previous sample, next sample] comes within `HandOverWindow` seconds
/// of the moment the new master was announced; the gap still open at the end
/// of the run counts too. Times are seconds on any steady clock.
class UpdateGaps {
public:
    /// How far before and after a master change a gap still counts as its own.
    static constexpr double HandOverWindow = 1.0;

    /// A sample of the own ship arrived at `seconds`.
    void sample(double seconds);
    /// The master changed at `seconds`.
    void masterChanged(double seconds);

    /// Longest gap between successive samples, the gap from the last sample
    /// to `now` included; 0 before the first sample.
    double longest(double now) const;
    /// Longest gap near any hand-over, the open one up to `now` included;
    /// 0 when there was no hand-over or no sample before it.
    double longestAtHandOver(double now) const;

    size_t samples() const { return count; }
    size_t handOvers() const { return handOverCount; }

private:
    /// Whether the span [from, to] comes within the window of a hand-over.
    bool nearHandOver(double from, double to) const;
    void considerClosedGap(double from, double to);

    size_t count = 0;
    double lastSample = 0.0;
    double longestClosed = 0.0;
    double longestClosedAtHandOver = 0.0;
    size_t handOverCount = 0;
    /// The two newest hand-overs: a gap can be near one already passed or
    /// one announced while it is still open.
    double recentHandOvers[2] = {0.0, 0.0};
    /// Gaps (from, to) that ended within the window before the newest
    /// sample: checked when a hand-over is announced after them. Bounded by
    /// the samples of one window.
    std::deque<std::pair<double, double>> recentGaps;
};
