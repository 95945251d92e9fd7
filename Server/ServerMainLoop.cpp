/*
 * Drives the game server's main-thread tick and its periodic chores. mainLoop runs in this order:
 * dispatch received messages, handle collisions, update the scene, send, convert players to
 * watchers, and apply removals. Each stage's time is folded into a running average that is cleared
 * every second. It then applies the fake CPU figure, runs queued console lines and optionally
 * burns CPU. The other methods are called separately: neighbour checks, coordinator checks, load
 * reports with load measurement, and state recording. When a coordinator link exists, load reports
 * and recording wait until it is logged in.
 */
#include "Server/ServerMainLoop.h"

#include "Common/Collision/CollisionHandler.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/LoadMeter.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/ReplicaManager/ReplicaManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/CoordinatorLink.h"
#include "Server/ServerConsole.h"
#include "Server/ServerRecorder.h"

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace ServerProgram {

namespace {

// Spins until this thread has used `ms` more of CPU time.
void burnCpu(int ms) {
    const LoadMeter::CpuClock cpu = LoadMeter::currentThreadClock();
    // Milliseconds are multiplied by 1,000,000 to match the clock's units.
    const int64_t until = cpu() + static_cast<int64_t>(ms) * 1'000'000;
    // sink is volatile so the spin's work cannot be removed.
    volatile unsigned sink = 0;
    while (cpu() < until)
        for (unsigned i = 0; i < 10000; ++i) sink = sink + i;
}

}  // namespace

// The figure is 20 per player, capped at the largest short: 5 players give 100, and 2000 players
// give 40000, which is capped to 32767.
short fakeCpuFigure(unsigned players) {
    const unsigned long long figure = 20ull * players;
    const auto max = static_cast<unsigned long long>(std::numeric_limits<short>::max());
    return static_cast<short>(figure > max ? max : figure);
}

// The test is strictly greater: a figure equal to the border is not overloaded.
bool isOverloaded(int cpu, uint32_t overloadedBorder) { return static_cast<uint32_t>(cpu) > overloadedBorder; }

unsigned int MainLoop::RowSource::players() const { return world.numberOfPlayers(); }

unsigned int MainLoop::RowSource::watchers() const {
    WatcherRegistry const* registry = network.getWatcherManager();
    return registry ? static_cast<unsigned int>(registry->watcherEndpoints().size()) : 0u;
}

unsigned int MainLoop::RowSource::projectiles() const {
    SceneGraph::ObjectList const* list = world.getListOfType(SceneGraphType::Projectile);
    return list ? static_cast<unsigned int>(list->size()) : 0u;
}

unsigned int MainLoop::RowSource::replicas() const { return world.numberOfReplicas(); }

MainLoop::MainLoop(LoopParts parts_) : parts(parts_), rows(parts_.world, parts_.network) {}

// Each stage's slot is averaged by halving. With a previous value of 10 and a use of 30, the slot
// becomes 20. A clock that went backwards counts as 0. The returned now becomes the next stage's
// start.
unsigned long long MainLoop::updateTimeUsedInFunc(Funcs::Funcs stage, unsigned long long start) {
    const unsigned long long now = static_cast<unsigned long long>(Timer::getCurrentTime());
    const unsigned long long used = now > start ? now - start : 0;
    timeUsedInFunc[stage] = (used + timeUsedInFunc[stage]) / 2;
    return now;
}

void MainLoop::runConsoleCommands() {
    const ServerConsole::Target target{parts.world, parts.network, parts.monitor, parts.general, shouldFakeCPUUsage};
    std::string line;
    while (parts.console.pop(line)) {
        const std::string reply = ServerConsole::execute(line, target);
        if (!reply.empty()) std::printf("%s\n", reply.c_str());
    }
}

void MainLoop::mainLoop() {
    if (loadMeter) loadMeter->tickStarted();
    const double step = timer.getTimeDiff();
    PrintOutTimeUsedInFuncTimer += static_cast<float>(step);
    // Once a second of ticks has accumulated, all averages restart from zero.
    if (PrintOutTimeUsedInFuncTimer >= 1.0f) {
        for (auto& slot : timeUsedInFunc) slot = 0;
        PrintOutTimeUsedInFuncTimer = 0.0f;
    }

    parts.logger.frameDone(static_cast<float>(step));
    ReplicaManager::ResetHasTransfered();

    unsigned long long start = static_cast<unsigned long long>(Timer::getCurrentTime());
    parts.network.dispatchReceivedMessages();
    start = updateTimeUsedInFunc(Funcs::DispatchMessages, start);

    CollisionHandler::handleServerCollisions(parts.world, shouldCollideAllObjects);
    start = updateTimeUsedInFunc(Funcs::HandleCollisions, start);

    // Exceptions from the scene update are logged and swallowed so the rest of the tick still
    // runs.
    try {
        parts.world.update(static_cast<float>(step));
    } catch (...) {
        DebugPrint("scenegraph update got an execption\n");
    }
    start = updateTimeUsedInFunc(Funcs::UpdateSceneGraph, start);

    try {
        if (Sender* sender = parts.network.getSender()) sender->sendMessages();
    } catch (...) {
        DebugPrint("Network::getInstance()->getSender()->sendMessages() threw an execption\n");
    }
    start = updateTimeUsedInFunc(Funcs::SendMessages, start);

    // Conversion runs only when the registry is a WatcherManager.
    if (auto* watchers = dynamic_cast<WatcherManager*>(parts.network.getWatcherManager()))
        watchers->convertPlayersToWatchers();
    start = updateTimeUsedInFunc(Funcs::ConvertWatchers, start);

    try {
        parts.world.applyRemoveList();
    } catch (...) {
        DebugPrint("apply remove list got an execption\n");
    }
    updateTimeUsedInFunc(Funcs::ApplyRemoveList, start);

    // The fake figure overwrites whatever measureLoad stored. It is set before console lines run,
    // so a toggle made here takes effect on the next tick.
    if (shouldFakeCPUUsage) parts.monitor.SetCPUusageCache(fakeCpuFigure(parts.world.numberOfPlayers()));

    runConsoleCommands();

    // The burn happens before tickEnded, so the load meter counts it as tick time.
    if (busyTickMs > 0) burnCpu(busyTickMs);
    if (loadMeter) loadMeter->tickEnded();
}

void MainLoop::logToFile() { parts.logger.writeMeasurementToFile(); }

void MainLoop::checkSurroundingServers() {
    try {
        parts.regions.testConnectionToNeighbours();
    } catch (...) {
        DebugPrint("check servers got an execption\n");
    }
}

void MainLoop::sendLoadReport() {
    Sender* sender = parts.network.getSender();
    if (!sender) return;
    CommEndpoint* coordinator = parts.network.getCoordinatorEndpoint();
    ServerRegionHandler& regions = parts.regions;
    const int cpu = parts.monitor.GetCPUusageCached();
    // A server that is not overloaded reports only its CPU figure, with no populations.
    if (!isOverloaded(cpu, parts.general.overloadedCPUBorder)) {
        sender->sendServerStatus(static_cast<uint32_t>(cpu), false, nullptr, nullptr, nullptr, coordinator);
        return;
    }
    // An overloaded server with no myself sends no report at all.
    if (!regions.myself) return;
    const unsigned int controlled = regions.regionsControlled();
    // With two or more regions the report carries a per-region population map; with exactly one it
    // carries the two vectors from getPopulationForSingleRegion instead.
    if (controlled >= 2) {
        std::map<unsigned int, unsigned int> populations;
        regions.getPopulationForExistingRegions(populations);
        sender->sendServerStatus(static_cast<uint32_t>(cpu), true, nullptr, nullptr, &populations, coordinator);
    } else if (controlled == 1) {
        std::vector<unsigned int> eight, twentySeven;
        regions.getPopulationForSingleRegion(eight, twentySeven);
        sender->sendServerStatus(static_cast<uint32_t>(cpu), true, &eight, &twentySeven, nullptr, coordinator);
    } else {
        DebugLog(LogType::Info, "Overloaded but does not have any regions\n");
    }
}

void MainLoop::checkCoordinator() {
    if (coordinatorLink) coordinatorLink->check(Timer::getCurrentTime());
}

void MainLoop::measureLoad(int64_t nowMs) {
    // Without a load meter the cached figure is left as it is.
    if (loadMeter) parts.monitor.SetCPUusageCache(loadMeter->measure(nowMs));
}

void MainLoop::checkLoad() {
    // Before the welcome the coordinator takes nothing but the login: a load
    // report queued now could even go out ahead of the login's last step.
    if (!coordinatorLink || coordinatorLink->loggedIn()) sendLoadReport();
    // Measuring comes after the report, so each report carries the previous measurement.
    measureLoad(Timer::getCurrentTime());
}

// With no coordinator link at all, nothing is ever recorded.
void MainLoop::recordState() {
    // Until the coordinator's welcome the synced clock counts from this
    // server's start, not the coordinator's.
    if (recorder && coordinatorLink && coordinatorLink->loggedIn())
        recorder->record(parts.world, Timer::getCurSyncedTime());
}

}  // namespace ServerProgram
