#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include <pthread.h>

/// The measured CPU-load figure: how much of the 33 ms tick period the server
/// really spends, as thread CPU time (so a busy neighbour process neither
/// inflates nor deflates it).
///
/// Two threads are measured: the main thread's tick work (CPU time from the
/// start to the end of each tick, per tick, over the tick period) and the I/O
/// thread (its CPU time per tick period of wall-clock time: it receives,
/// answers pings and sends every flush). The figure is the larger of the two
/// shares over the last WindowMs, in percent, rounded and clamped to 0-100.
///
/// Main thread only, except that the I/O thread's CPU clock is read from here.
class LoadMeter {
public:
    /// Nanoseconds of CPU time a thread has used so far; never goes back.
    using CpuClock = std::function<int64_t()>;

    /// The scheduler's tick period (30 ticks a second).
    static constexpr int64_t TickPeriodNs = 1'000'000'000 / 30;
    /// The figure is the share over about this long (the newest measurement
    /// at least this old is the base), so one slow tick does not trip a split.
    static constexpr int64_t WindowMs = 2000;

    /// `mainThread` is read on the thread that calls tickStarted/tickEnded;
    /// `ioThread` may read another thread's clock.
    LoadMeter(CpuClock mainThread, CpuClock ioThread);

    /// Around the work of one tick.
    void tickStarted();
    void tickEnded();

    /// Takes a measurement at wall-clock `nowMs` and returns the figure. The
    /// first measurement has nothing to compare with and returns the previous
    /// figure (0).
    short measure(int64_t nowMs);

    /// The last figure measure() returned.
    short figure() const { return lastFigure; }
    /// The two shares behind it, in percent before clamping (diagnostics).
    double mainShare() const { return lastMainShare; }
    double ioShare() const { return lastIoShare; }

    /// A CPU clock of the calling thread.
    static CpuClock currentThreadClock();
    /// A CPU clock of `thread`, which must outlive the clock's use; reads 0 if
    /// the platform has no clock for it.
    static CpuClock threadClock(pthread_t thread);

private:
    struct Sample {
        int64_t atMs;
        uint64_t ticks;
        int64_t tickCpuNs;
        int64_t ioCpuNs;
    };

    CpuClock mainClock;
    CpuClock ioClock;
    uint64_t ticks = 0;
    int64_t tickCpuNs = 0;
    int64_t tickStartNs = 0;
    bool inTick = false;
    std::deque<Sample> samples;
    short lastFigure = 0;
    double lastMainShare = 0.0;
    double lastIoShare = 0.0;
};
