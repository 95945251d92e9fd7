#pragma once
#include <cstdint>
#include <optional>

class ReplayTimeline;

/// The replay's clock over a timeline: where it is, paused or not, and how
/// fast it plays. Holds no clock of its own: advance() is handed the frame's
/// wall-clock step.
class ReplayPlayback {
public:
    /// The speeds +/- step through.
    static constexpr double Speeds[] = {0.25, 0.5, 1.0, 2.0, 4.0, 8.0};
    static constexpr int SpeedCount = 6;
    static constexpr int NormalSpeed = 2;

    /// Starts playing at normal speed at the timeline's start.
    explicit ReplayPlayback(ReplayTimeline const& timeline);

    /// Moves on by `seconds` of wall clock at the current speed, unless
    /// paused; stops at the timeline's end.
    void advance(double seconds);
    void togglePause() { paused = !paused; }
    bool isPaused() const { return paused; }
    void faster();
    void slower();
    double speed() const { return Speeds[speedIndex]; }
    /// To the next change of the region map after now, if there is one
    /// before the end; true when it jumped.
    bool jumpToNextSplit();
    /// The replay's time in synced ms.
    int64_t nowMs() const { return static_cast<int64_t>(now); }
    /// True once the time has reached the timeline's end.
    bool atEnd() const;

private:
    ReplayTimeline const& timeline;
    double now;
    bool paused = false;
    int speedIndex = NormalSpeed;
};
