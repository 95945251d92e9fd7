#include "Common/Engine/Helpers.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace {
void systemSleep(int64_t waitMs) {
    // An absolute deadline, so a wake-up that comes early never shortens the
    // wait. It is the start of the millisecond after the one waited for: a
    // function is due once the clock has moved past its time, and waking
    // inside that millisecond would leave the loop spinning until it ends.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(now + std::chrono::milliseconds(waitMs + 1));
}

Helpers::SleepFunction sleepFunction = &systemSleep;
}  // namespace

std::vector<mainLoopFunctionStruct> Helpers::mainLoopFunctionsList;
std::atomic<bool> Helpers::done{false};

void Helpers::registerMainLoopFunction(std::function<void()> function, float frequency) {
    mainLoopFunctionsList.push_back(mainLoopFunctionStruct{std::move(function), frequency, 0});
}

void Helpers::run() {
    done = false;
    for (;;) {
        int64_t earliest = std::numeric_limits<int64_t>::max();
        // By index, and each function called through a copy: a function that
        // registers another must not be left running inside a reallocated table.
        for (size_t i = 0; i < mainLoopFunctionsList.size(); ++i) {
            const int64_t now = Timer::getCurrentTime();
            if (now > mainLoopFunctionsList[i].nextRunTime) {
                try {
                    const std::function<void()> function = mainLoopFunctionsList[i].function;
                    function();
                } catch (...) {
                    DebugPrint("helper got an execption\n");
                }
                const float periodMs = (1.0f / mainLoopFunctionsList[i].frequency) * 1000.0f;
                mainLoopFunctionsList[i].nextRunTime = now + static_cast<int64_t>(periodMs);
            }
            if (mainLoopFunctionsList[i].nextRunTime < earliest) earliest = mainLoopFunctionsList[i].nextRunTime;
        }
        if (earliest != std::numeric_limits<int64_t>::max()) {
            const int64_t wait = earliest - Timer::getCurrentTime();
            if (wait > 0) sleepFunction(wait);
        }
        if (done) break;
    }
    DebugPrint("Stopping main loop\n");
}

void Helpers::stop() { done = true; }

void Helpers::setSleepFunction(SleepFunction sleep) { sleepFunction = sleep ? sleep : &systemSleep; }

void Helpers::clearForTesting() {
    mainLoopFunctionsList.clear();
    done = false;
}
