#pragma once
// A hand-driven clock for the scheduler and timer tests. Time is kept in
// microseconds so that the scheduler's sub-millisecond passes can be modelled:
// with tickPerRead set, every read moves time on a little, like a real CPU.
#include "Common/Engine/Timer.h"

#include <cstdint>

namespace FakeClock {
inline int64_t& micros() {
    static int64_t value = 0;
    return value;
}
inline int64_t& tickPerReadMicros() {
    static int64_t value = 0;
    return value;
}
inline int64_t& reads() {
    static int64_t value = 0;
    return value;
}

inline int64_t nowMs() {
    ++reads();
    micros() += tickPerReadMicros();
    return micros() / 1000;
}

inline void setMs(int64_t ms) { micros() = ms * 1000; }
inline void advanceMs(int64_t ms) { micros() += ms * 1000; }

inline void install(int64_t startMs, int64_t tickPerRead = 0) {
    setMs(startMs);
    tickPerReadMicros() = tickPerRead;
    reads() = 0;
    Timer::setClockSource(&nowMs);
}

inline void uninstall() { Timer::setClockSource(nullptr); }
}  // namespace FakeClock
