/*
 * Limits repeated diagnostics per format string: a mutex-guarded table maps each format pointer to
 * a RateLimiter allowing ten lines per one-second window. A finished window's drop count is
 * reported once, by the next line of that kind or by flushSuppressed, whichever takes it first.
 */
#include "Common/Debug/RateLimit.h"

#include "Common/Engine/Timer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

bool RateLimiter::allow(int64_t nowMs, uint64_t& suppressed) {
    suppressed = 0;
    // A new window starts on first use, after 1000 ms, or when the clock went back; the old
    // window's drop count is handed out.
    if (!started || nowMs - windowStart >= WindowMs || nowMs < windowStart) {
        suppressed = dropped;
        started = true;
        windowStart = nowMs;
        printed = 0;
        dropped = 0;
    }
    // The eleventh line within one window is refused and counted.
    if (printed < PerSecond) {
        ++printed;
        return true;
    }
    ++dropped;
    return false;
}

uint64_t RateLimiter::takeEnded(int64_t nowMs) {
    if (!started || dropped == 0 || (nowMs - windowStart < WindowMs && nowMs >= windowStart)) return 0;
    const uint64_t ended = dropped;
    dropped = 0;
    return ended;
}

namespace {

// Kinds are format strings, which live for the whole run; a program has a
// few dozen of them, so the table stays small.
std::mutex mutex;
// Keyed by pointer, not text: equal strings at different addresses count as separate kinds.
std::unordered_map<char const*, RateLimiter>& limiters() {
    static std::unordered_map<char const*, RateLimiter> table;
    return table;
}

void reportSuppressed(char const* format, uint64_t count) {
    std::string kind(format);
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == ' ')) kind.pop_back();
    DebugPrint("... %llu more suppressed: %.80s\n", static_cast<unsigned long long>(count), kind.c_str());
}

bool admit(char const* format) {
    uint64_t suppressed = 0;
    bool allowed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = limiters()[format].allow(Timer::getCurrentTime(), suppressed);
    }
    // Reported outside the lock and before the line itself, so the summary precedes the new
    // window's first line.
    if (suppressed > 0) reportSuppressed(format, suppressed);
    return allowed;
}

}  // namespace

void RateLimitedPrint(char const* format, ...) {
    if (!admit(format)) return;
    va_list args;
    va_start(args, format);
    DebugVPrint(format, args);
    va_end(args);
}

void RateLimitedLog(LogType::LogType type, char const* format, ...) {
    if (static_cast<int>(type) > LogType::MaxLogType || !admit(format)) return;
    va_list args;
    va_start(args, format);
    DebugVPrint(format, args);
    va_end(args);
}

namespace Debug {
void flushSuppressed() {
    std::unordered_map<char const*, uint64_t> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int64_t now = Timer::getCurrentTime();
        for (auto& [format, limiter] : limiters())
            if (uint64_t count = limiter.takeEnded(now)) ended[format] = count;
    }
    for (auto const& [format, count] : ended) reportSuppressed(format, count);
}
}  // namespace Debug
