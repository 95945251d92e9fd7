#pragma once
#include "Common/Debug/Debug.h"

#include <cstdint>

/// Diagnostics that a peer can cause over and over (junk datagrams, failed
/// sends, refused logins) go through these: each kind, named by its format
/// string, prints at most RateLimiter::PerSecond lines a second; the rest are
/// counted and reported as one "... N more suppressed" line once the second is
/// over. Any thread.
void RateLimitedPrint(char const* format, ...) __attribute__((format(printf, 1, 2)));
void RateLimitedLog(LogType::LogType type, char const* format, ...) __attribute__((format(printf, 2, 3)));

/// The counting of one kind, on a clock the caller gives (milliseconds).
class RateLimiter {
public:
    static constexpr unsigned int PerSecond = 10;
    static constexpr int64_t WindowMs = 1000;

    /// Whether a line at `nowMs` may print. When a window with suppressed lines
    /// has ended, `suppressed` is set to their number (to be reported once).
    bool allow(int64_t nowMs, uint64_t& suppressed);
    /// The suppressed count of a window that has ended by `nowMs`, taken once.
    uint64_t takeEnded(int64_t nowMs);

private:
    int64_t windowStart = 0;
    bool started = false;
    unsigned int printed = 0;
    uint64_t dropped = 0;
};

namespace Debug {
/// Prints the "... N more suppressed" lines of every kind whose second is
/// over; the programs call it once a second so a burst that stops is reported.
void flushSuppressed();
}  // namespace Debug
