#include "Common/Engine/Helpers.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"

#include <chrono>
#include <limits>
#include <thread>

namespace {
void systemSleep(int64_t milliseconds) {
    // An absolute deadline, so a wake-up that comes early never shortens the wait.
    std::this_thread::sleep_until(std::chrono::system_clock::now() +
                                  std::chrono::microseconds(milliseconds * 1000));
}

Helpers::SleepFunction sleepFunction = &systemSleep;
}  // namespace

std::vector<mainLoopFunctionStruct> Helpers::mainLoopFunctionsList;
std::atomic<bool> Helpers::done{false};

void Helpers::registerMainLoopFunction(void (*function)(), float frequency) {
    mainLoopFunctionsList.push_back(mainLoopFunctionStruct{function, frequency, 0});
}

void Helpers::run() {
    done = false;
    for (;;) {
        int64_t earliest = std::numeric_limits<int64_t>::max();
        // By index: a function that registers another must not leave us with a
        // dangling reference into a reallocated table.
        for (size_t i = 0; i < mainLoopFunctionsList.size(); ++i) {
            const int64_t now = Timer::getCurrentTime();
            if (now > mainLoopFunctionsList[i].nextRunTime) {
                try {
                    mainLoopFunctionsList[i].function();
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
