#pragma once
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"

#include <cstdint>

class CoordinatorLink;
class General;
class LoadMeter;
class Network;
class ResourceMonitor;
class SceneGraph;
class ServerRecorder;
class ServerRegionHandler;
namespace ServerConsole {
class Buffer;
}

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

/// The CPU-load figure fake-CPU mode reports for `players` players (20 each),
/// saturated at the largest 16-bit figure.
short fakeCpuFigure(unsigned players);

/// Whether a CPU-load figure makes this server overloaded (compared unsigned,
/// as the coordinator's borders are).
bool isOverloaded(int cpu, uint32_t overloadedBorder);

/// What the server's tick works on: the program's single world, network
/// facade, region map, CPU-load figure, game-wide settings and statistics,
/// and the console's waiting lines. None owned; each outlives the loop.
struct LoopParts {
    SceneGraph& world;
    Network& network;
    ServerRegionHandler& regions;
    ResourceMonitor& monitor;
    General& general;
    Logger& logger;
    ServerConsole::Buffer& console;
};

/// The server's tick and its once-a-second tasks, each a member the program
/// registers with the scheduler. Everything here runs on the main thread.
class MainLoop {
public:
    /// The tick's clock starts here: the program makes the loop first thing,
    /// so the first step covers the whole start-up.
    explicit MainLoop(LoopParts parts);
    MainLoop(MainLoop const&) = delete;
    MainLoop& operator=(MainLoop const&) = delete;

    /// One tick; 30 per second.
    void mainLoop();
    /// Appends a row to the statistics file; 1 per second when logging.
    void logToFile();
    /// Keeps the connections to neighbouring servers up; 1 per second.
    void checkSurroundingServers();
    /// The load report to the coordinator (once logged in, if there is a
    /// link), then (with a load meter) the next measurement of the CPU-load
    /// figure; 1 per second.
    void checkLoad();
    /// Connects and logs in to the coordinator again when its connection has
    /// closed; 1 per second.
    void checkCoordinator();
    /// With a recorder: appends the record of the objects this server is
    /// master of, once logged in to the coordinator (its clock is the synced
    /// one); 10 per second.
    void recordState();

    /// The load report to the network's coordinator endpoint: status Normal
    /// with the CPU figure, or when overloaded the populations of the regions
    /// (per region with two or more, the 8 and 27 cells of a single one,
    /// nothing without a region or without `myself`). Queued for the flush.
    void sendLoadReport();
    /// Stores the load meter's measurement at `nowMs` as the CPU-load figure;
    /// nothing without a load meter.
    void measureLoad(int64_t nowMs);

    /// Stage timing: slot := (now - start + slot) / 2, with now the wall clock
    /// in ms; returns now, the start of the next stage. A clock that stepped
    /// back counts as 0 ms.
    unsigned long long updateTimeUsedInFunc(Funcs::Funcs stage, unsigned long long start);
    /// Smoothed duration of a stage in ms. Diagnostic aid only.
    unsigned long long timeUsedIn(Funcs::Funcs stage) const { return timeUsedInFunc[stage]; }

    /// The population columns of the statistics file: the world's players,
    /// projectiles and replicas and the watcher manager's watchers.
    LogRowSource const& statisticsRowSource() const { return rows; }

    /// The link to the coordinator (not owned; null: none, reports go out
    /// unconditionally and nothing is recorded).
    void useCoordinatorLink(CoordinatorLink* link) { coordinatorLink = link; }
    /// With a measured load figure: measures every tick and, once a second
    /// right after the load report, stores its figure as the CPU-load figure
    /// (so a figure set at the console in between is reported once). Null
    /// otherwise. Not owned.
    void useLoadMeter(LoadMeter* meter) { loadMeter = meter; }
    /// Where recordState writes (not owned; null: nothing is recorded).
    void useRecorder(ServerRecorder* recorder_) { recorder = recorder_; }

    /// Adds the projectile-projectile and player-player collision passes.
    bool shouldCollideAllObjects = false;
    /// Fake-CPU mode: the CPU-load figure follows the number of players.
    bool shouldFakeCPUUsage = false;
    /// Test aid: every tick burns this many ms of the main thread's CPU time.
    int busyTickMs = 0;
    /// Seconds of ticks since the stage timings were last cleared (once a second).
    float PrintOutTimeUsedInFuncTimer = 1.0f;
    /// Smoothed duration of each stage in ms, indexed by Funcs.
    unsigned long long timeUsedInFunc[Funcs::Count] = {};

private:
    class RowSource : public LogRowSource {
    public:
        RowSource(SceneGraph& world, Network& network) : world(world), network(network) {}
        unsigned int players() const override;
        unsigned int watchers() const override;
        unsigned int projectiles() const override;
        unsigned int replicas() const override;

    private:
        SceneGraph& world;
        Network& network;
    };

    void runConsoleCommands();

    LoopParts parts;
    /// The tick's time step.
    Timer timer;
    RowSource rows;
    CoordinatorLink* coordinatorLink = nullptr;
    LoadMeter* loadMeter = nullptr;
    ServerRecorder* recorder = nullptr;
};

}  // namespace ServerProgram
