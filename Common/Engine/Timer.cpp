/*
 * Supplies millisecond time through a replaceable clock source and derives the synced 32-bit clock
 * from it. sync_clock records the local time at alignment, and getCurSyncedTime adds the time
 * elapsed since then to the given clock.
 */
#include "Common/Engine/Timer.h"

#include <atomic>
#include <sys/time.h>

namespace {

int64_t systemMilliseconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Microseconds are summed before the division, so 12 s and 345678 us give 12345678 / 1000 =
    // 12345 ms, and any part of a millisecond is truncated.
    return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) / 1000;
}

std::atomic<Timer::ClockSource> clockSource{&systemMilliseconds};

}  // namespace

bool Timer::isSynced = false;
std::atomic<unsigned int> Timer::clock{0};
std::atomic<unsigned int> Timer::syncTime{0};

Timer::Timer() : lastTime(getCurrentTime() / 1000.0) {}

double Timer::getTimeDiff() {
    const double now = getCurrentTime() / 1000.0;
    const double diff = now - lastTime;
    lastTime = now;
    return diff;
}

int64_t Timer::getCurrentTime() {
    return clockSource.load(std::memory_order_relaxed)();
}

void Timer::sync_clock(unsigned int newClock) {
    syncTime.store(static_cast<unsigned int>(getCurrentTime()), std::memory_order_relaxed);
    clock.store(newClock, std::memory_order_relaxed);
}

unsigned int Timer::getCurSyncedTime() {
    // Unsigned arithmetic wraps at 2^32 by definition, which is the point.
    return clock.load(std::memory_order_relaxed) - syncTime.load(std::memory_order_relaxed) +
           static_cast<unsigned int>(getCurrentTime());
}

void Timer::setClockSource(ClockSource source) {
    clockSource.store(source ? source : &systemMilliseconds, std::memory_order_relaxed);
}
