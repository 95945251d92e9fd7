#pragma once
#include <atomic>
#include <cstdint>

/// The programs' clocks.
///
/// - getCurrentTime(): wall-clock milliseconds since the Unix epoch, for local
///   scheduling, rates and latency bookkeeping.
/// - getCurSyncedTime(): 32-bit wrapping milliseconds aligned to the
///   coordinator's clock; what every message timestamp and every diagnostic
///   prefix carries.
/// - getTimeDiff(): one frame's step in seconds, per Timer object.
///
/// The clock source can be replaced (tests drive time by hand); the default is
/// the system's time of day.
class Timer {
public:
    using ClockSource = int64_t (*)();

    Timer();

    /// Seconds since the previous call (or since construction for the first call).
    double getTimeDiff();

    /// Wall-clock milliseconds since the epoch: (sec * 1e6 + usec) / 1000.
    static int64_t getCurrentTime();

    /// Align the synced clock: from now on getCurSyncedTime() counts from `clock`.
    static void sync_clock(unsigned int clock);

    /// `clock` + milliseconds elapsed since the last sync_clock, wrapping at 2^32.
    static unsigned int getCurSyncedTime();

    /// Replace the millisecond source (nullptr restores the system clock).
    /// Meant for tests; not thread-safe against concurrent readers changing mid-call.
    static void setClockSource(ClockSource source);

    /// Set by the client once it has synchronised from a received object.
    static bool isSynced;

private:
    double lastTime;

    // Written by sync_clock on the main thread, read by diagnostics on the I/O thread.
    static std::atomic<unsigned int> clock;
    static std::atomic<unsigned int> syncTime;
};
