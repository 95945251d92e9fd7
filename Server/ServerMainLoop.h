#pragma once
#include "Common/Engine/Timer.h"

#include <cstdint>

class CoordinatorLink;
class LoadMeter;
class LogRowSource;
class Network;
class ServerRecorder;
class ServerRegionHandler;

/// The server's tick and its once-a-second tasks. Everything here runs on the
/// main thread, inside the scheduler.
namespace ServerProgram {

/// The measured stages of a tick, in the order they run.
namespace Funcs {
enum Funcs {
    DispatchMessages = 0,
    HandleCollisions = 1,
    UpdateSceneGraph = 2,
    SendMessages = 3,
    ConvertWatchers = 4,
    ApplyRemoveList = 5,
};
constexpr int Count = 6;
}  // namespace Funcs

/// Smoothed duration of each stage in ms, indexed by Funcs. Diagnostic aid only.
extern unsigned long long time_used_in_func[Funcs::Count];
/// Seconds of ticks since the stage timings were last cleared (once a second).
extern float PrintOutTimeUsedInFuncTimer;
/// Adds the projectile-projectile and player-player collision passes.
extern bool shouldCollideAllObjects;
/// Fake-CPU mode: the CPU-load figure follows the number of players.
extern bool shouldFakeCPUUsage;
/// The tick's time step; constructed at program start, so the first step
/// covers the whole start-up.
extern Timer timer;
/// With a measured load figure: measures every tick and, once a second right
/// after the load report, stores its figure as the CPU-load figure (so a
/// figure set at the console in between is reported once). Null otherwise.
/// Not owned.
extern LoadMeter* loadMeter;
/// Test aid: every tick burns this many ms of the main thread's CPU time.
extern int busyTickMs;

/// Stage timing: slot := (now - start + slot) / 2, with now the wall clock in
/// ms; returns now, the start of the next stage. A clock that stepped back
/// counts as 0 ms.
unsigned long long updateTimeUsedInFunc(Funcs::Funcs stage, unsigned long long start);

/// The CPU-load figure fake-CPU mode reports for `players` players (20 each),
/// saturated at the largest 16-bit figure.
short fakeCpuFigure(unsigned players);

/// Whether a CPU-load figure makes this server overloaded (compared unsigned,
/// as the coordinator's borders are).
bool isOverloaded(int cpu, uint32_t overloadedBorder);

/// The population columns of the statistics file: the scene graph's players,
/// projectiles and replicas and the watcher manager's watchers.
LogRowSource const* statisticsRowSource();

/// One tick; 30 per second.
void mainLoop();
/// Appends a row to the statistics file; 1 per second when logging.
void logToFile();
/// Keeps the connections to neighbouring servers up; 1 per second.
void checkSurroundingServers();
/// The load report to the coordinator, then (with a load meter) the next
/// measurement of the CPU-load figure; 1 per second.
void checkLoad();
/// Stores the load meter's measurement at `nowMs` as the CPU-load figure;
/// nothing without a load meter.
void measureLoad(int64_t nowMs);
/// The link to the coordinator after start-up (set by start-up, not owned).
extern CoordinatorLink* coordinatorLink;
/// Connects and logs in to the coordinator again when its connection has
/// closed; 1 per second.
void checkCoordinator();
/// The load report through `network` to its coordinator endpoint: status
/// Normal with the CPU figure, or when overloaded the populations of
/// `regions` (per region with two or more, the 8 and 27 cells of a single
/// one, nothing without a region or without `myself`). Queued for the flush.
void sendLoadReport(Network& network, ServerRegionHandler& regions);
/// With --record: appends to `recorder` the record of the objects this
/// server is master of, once logged in to the coordinator (its clock is the
/// synced one); 10 per second.
void recordState(ServerRecorder& recorder);
/// Process-exit handler: closes the statistics file.
void cleanupLog();

}  // namespace ServerProgram
