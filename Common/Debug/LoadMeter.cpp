#include "Common/Debug/LoadMeter.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

namespace {

int64_t readClock(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Measurements at a once-a-second cadence drift by a few milliseconds; the
// base may be this much younger than the window so it stays about 2 s wide
// instead of jumping to 3 s whenever one measurement came a little late.
constexpr int64_t WindowSlackMs = LoadMeter::WindowMs / 8;

}  // namespace

LoadMeter::LoadMeter(CpuClock mainThread, CpuClock ioThread)
    : mainClock(std::move(mainThread)), ioClock(std::move(ioThread)) {}

void LoadMeter::tickStarted() {
    tickStartNs = mainClock();
    inTick = true;
}

void LoadMeter::tickEnded() {
    if (!inTick) return;
    inTick = false;
    tickCpuNs += std::max<int64_t>(0, mainClock() - tickStartNs);
    ++ticks;
}

short LoadMeter::measure(int64_t nowMs) {
    // A wall clock set back makes every older sample useless as a base.
    if (!samples.empty() && nowMs < samples.back().atMs) samples.clear();
    samples.push_back(Sample{nowMs, ticks, tickCpuNs, ioClock()});
    while (samples.size() >= 2 && samples[1].atMs <= nowMs - (WindowMs - WindowSlackMs)) samples.pop_front();
    Sample const& base = samples.front();
    Sample const& now = samples.back();
    if (now.atMs == base.atMs) return lastFigure;

    const uint64_t tickCount = now.ticks - base.ticks;
    lastMainShare = tickCount == 0 ? 0.0
                                   : 100.0 * static_cast<double>(now.tickCpuNs - base.tickCpuNs) /
                                         (static_cast<double>(tickCount) * static_cast<double>(TickPeriodNs));
    lastIoShare = 100.0 * static_cast<double>(now.ioCpuNs - base.ioCpuNs) /
                  (static_cast<double>(now.atMs - base.atMs) * 1e6);
    const double share = std::max(lastMainShare, lastIoShare);
    lastFigure = static_cast<short>(std::clamp(std::lround(share), 0L, 100L));
    return lastFigure;
}

LoadMeter::CpuClock LoadMeter::currentThreadClock() {
    return [] { return readClock(CLOCK_THREAD_CPUTIME_ID); };
}

LoadMeter::CpuClock LoadMeter::threadClock(pthread_t thread) {
    clockid_t clock;
    if (::pthread_getcpuclockid(thread, &clock) != 0) return [] { return int64_t{0}; };
    return [clock] { return readClock(clock); };
}
