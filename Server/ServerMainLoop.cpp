#include "Server/ServerMainLoop.h"

#include "Common/Collision/CollisionHandler.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/LoadMeter.h"
#include "Common/Debug/Logger.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Gamelogic/Game.h"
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

unsigned long long time_used_in_func[Funcs::Count] = {};
float PrintOutTimeUsedInFuncTimer = 1.0f;
bool shouldCollideAllObjects = false;
bool shouldFakeCPUUsage = false;
Timer timer;
LoadMeter* loadMeter = nullptr;
int busyTickMs = 0;

namespace {

SceneGraph* scene() { return Game::getInstance()->getCurrentScenegraph(); }

void dispatchMessages() { Network::getInstance()->dispatchReceivedMessages(scene()); }

void handleCollisions() { CollisionHandler::handleServerCollisions(*scene(), shouldCollideAllObjects); }

void updateSceneGraph(double step) { scene()->update(static_cast<float>(step)); }

void sendMessages() {
    if (Sender* sender = Network::getInstance()->getSender()) sender->sendMessages();
}

void convertWatchers() {
    if (auto* watchers = dynamic_cast<WatcherManager*>(Network::getInstance()->getWatcherManager()))
        watchers->convertPlayersToWatchers();
}

void applyRemoveList() { scene()->applyRemoveList(); }

unsigned controlledPlayers() { return scene()->numberOfPlayers(); }

class ServerRowSource : public LogRowSource {
public:
    unsigned int players() const override { return scene()->numberOfPlayers(); }
    unsigned int watchers() const override {
        WatcherRegistry const* registry = Network::getInstance()->getWatcherManager();
        return registry ? static_cast<unsigned int>(registry->watcherEndpoints().size()) : 0u;
    }
    unsigned int projectiles() const override {
        SceneGraph::ObjectList const* list = scene()->getListOfType(SceneGraphType::Projectile);
        return list ? static_cast<unsigned int>(list->size()) : 0u;
    }
    unsigned int replicas() const override { return scene()->numberOfReplicas(); }
};

// Spins until this thread has used `ms` more of CPU time.
void burnCpu(int ms) {
    const LoadMeter::CpuClock cpu = LoadMeter::currentThreadClock();
    const int64_t until = cpu() + static_cast<int64_t>(ms) * 1'000'000;
    volatile unsigned sink = 0;
    while (cpu() < until)
        for (unsigned i = 0; i < 10000; ++i) sink = sink + i;
}

void runConsoleCommands() {
    std::string line;
    while (ServerConsole::pop(line)) {
        const std::string reply = ServerConsole::execute(line, *scene(), *Network::getInstance());
        if (!reply.empty()) std::printf("%s\n", reply.c_str());
    }
}

}  // namespace

LogRowSource const* statisticsRowSource() {
    static ServerRowSource const source;
    return &source;
}

unsigned long long updateTimeUsedInFunc(Funcs::Funcs stage, unsigned long long start) {
    const unsigned long long now = static_cast<unsigned long long>(Timer::getCurrentTime());
    const unsigned long long used = now > start ? now - start : 0;
    time_used_in_func[stage] = (used + time_used_in_func[stage]) / 2;
    return now;
}

short fakeCpuFigure(unsigned players) {
    const unsigned long long figure = 20ull * players;
    const auto max = static_cast<unsigned long long>(std::numeric_limits<short>::max());
    return static_cast<short>(figure > max ? max : figure);
}

bool isOverloaded(int cpu, uint32_t overloadedBorder) { return static_cast<uint32_t>(cpu) > overloadedBorder; }

void mainLoop() {
    if (loadMeter) loadMeter->tickStarted();
    const double step = timer.getTimeDiff();
    PrintOutTimeUsedInFuncTimer += static_cast<float>(step);
    if (PrintOutTimeUsedInFuncTimer >= 1.0f) {
        for (auto& slot : time_used_in_func) slot = 0;
        PrintOutTimeUsedInFuncTimer = 0.0f;
    }

    Logger::getInstance()->frameDone(static_cast<float>(step));
    ReplicaManager::ResetHasTransfered();

    unsigned long long start = static_cast<unsigned long long>(Timer::getCurrentTime());
    dispatchMessages();
    start = updateTimeUsedInFunc(Funcs::DispatchMessages, start);

    handleCollisions();
    start = updateTimeUsedInFunc(Funcs::HandleCollisions, start);

    try {
        updateSceneGraph(step);
    } catch (...) {
        DebugPrint("scenegraph update got an execption\n");
    }
    start = updateTimeUsedInFunc(Funcs::UpdateSceneGraph, start);

    try {
        sendMessages();
    } catch (...) {
        DebugPrint("Network::getInstance()->getSender()->sendMessages() threw an execption\n");
    }
    start = updateTimeUsedInFunc(Funcs::SendMessages, start);

    convertWatchers();
    start = updateTimeUsedInFunc(Funcs::ConvertWatchers, start);

    try {
        applyRemoveList();
    } catch (...) {
        DebugPrint("apply remove list got an execption\n");
    }
    updateTimeUsedInFunc(Funcs::ApplyRemoveList, start);

    if (shouldFakeCPUUsage) ResourceMonitor::getInstance()->SetCPUusageCache(fakeCpuFigure(controlledPlayers()));

    runConsoleCommands();

    if (busyTickMs > 0) burnCpu(busyTickMs);
    if (loadMeter) loadMeter->tickEnded();
}

void logToFile() { Logger::getInstance()->writeMeasurementToFile(); }

void checkSurroundingServers() {
    try {
        ServerRegionHandler::getInstance()->testConnectionToNeighbours();
    } catch (...) {
        DebugPrint("check servers got an execption\n");
    }
}

void sendLoadReport(Network& network, ServerRegionHandler& regions) {
    Sender* sender = network.getSender();
    if (!sender) return;
    CommEndpoint* coordinator = network.getCoordinatorEndpoint();
    const int cpu = ResourceMonitor::getInstance()->GetCPUusageCached();
    if (!isOverloaded(cpu, General::getInstance()->overloadedCPUBorder)) {
        sender->sendServerStatus(static_cast<uint32_t>(cpu), false, nullptr, nullptr, nullptr, coordinator);
        return;
    }
    if (!regions.myself) return;
    const unsigned int controlled = regions.regionsControlled();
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

CoordinatorLink* coordinatorLink = nullptr;

void checkCoordinator() {
    if (coordinatorLink) coordinatorLink->check(Timer::getCurrentTime());
}

void measureLoad(int64_t nowMs) {
    if (loadMeter) ResourceMonitor::getInstance()->SetCPUusageCache(loadMeter->measure(nowMs));
}

void checkLoad() {
    // Before the welcome the coordinator takes nothing but the login: a load
    // report queued now could even go out ahead of the login's last step.
    if (!coordinatorLink || coordinatorLink->loggedIn())
        sendLoadReport(*Network::getInstance(), *ServerRegionHandler::getInstance());
    measureLoad(Timer::getCurrentTime());
}

void recordState(ServerRecorder& recorder) {
    // Until the coordinator's welcome the synced clock counts from this
    // server's start, not the coordinator's.
    if (coordinatorLink && coordinatorLink->loggedIn()) recorder.record(*scene(), Timer::getCurSyncedTime());
}

void cleanupLog() { Logger::getInstance()->cleanup(); }

}  // namespace ServerProgram
