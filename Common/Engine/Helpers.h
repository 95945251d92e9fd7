#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

/// One entry of the scheduler table.
struct mainLoopFunctionStruct {
    std::function<void()> function;
    float frequency;      ///< calls per second
    int64_t nextRunTime;  ///< wall-clock ms at or after which the function is next due; 0 at registration
};

/// Cooperative single-threaded scheduler: calls registered functions at fixed
/// rates on the thread that calls run(), sleeping until the earliest due time.
/// Periods are whole milliseconds ((1.0f / frequency) * 1000.0f truncated); a
/// function is due once the clock has moved strictly past nextRunTime, and the
/// next due time counts from the start of its call (no catch-up).
class Helpers {
public:
    /// `function` is any callable: a plain function, or a lambda that calls
    /// into the program object it captures.
    static void registerMainLoopFunction(std::function<void()> function, float frequency);
    static void run();
    static void stop();

    /// The sleep used between passes (tests replace it together with the clock).
    using SleepFunction = void (*)(int64_t milliseconds);
    static void setSleepFunction(SleepFunction sleep);

    /// Test support: forget every registration.
    static void clearForTesting();

    static std::vector<mainLoopFunctionStruct> mainLoopFunctionsList;
    /// Atomic so that stop() may also come from another thread (a signal or I/O handler).
    static std::atomic<bool> done;
};
