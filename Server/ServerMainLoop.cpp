#include "Server/ServerMainLoop.h"

#include "Common/Collision/CollisionHandler.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerConsole.h"

#include <cstdio>
#include <limits>
#include <string>

namespace ServerProgram {

unsigned long long time_used_in_func[Funcs::Count] = {};
float PrintOutTimeUsedInFuncTimer = 1.0f;
bool shouldCollideAllObjects = false;
bool shouldFakeCPUUsage = false;
Timer timer;

namespace {

SceneGraph* scene() { return Game::getInstance()->getCurrentScenegraph(); }

void dispatchMessages() {
    // Network::dispatchReceivedMessages(scene graph): the events the I/O thread queued since the last tick.
}

void handleCollisions() { CollisionHandler::handleServerCollisions(*scene(), shouldCollideAllObjects); }

void updateSceneGraph(double step) { scene()->update(static_cast<float>(step)); }

void sendMessages() {
    // Network::getInstance()->getSender()->sendMessages(): flushes every send queue.
}

void convertWatchers() {
    // WatcherManager::convertPlayersToWatchers(): departing players' connections become watchers.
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

void runConsoleCommands() {
    std::string line;
    while (ServerConsole::pop(line)) {
        const std::string reply = ServerConsole::execute(line);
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
    const double step = timer.getTimeDiff();
    PrintOutTimeUsedInFuncTimer += static_cast<float>(step);
    if (PrintOutTimeUsedInFuncTimer >= 1.0f) {
        for (auto& slot : time_used_in_func) slot = 0;
        PrintOutTimeUsedInFuncTimer = 0.0f;
    }

    Logger::getInstance()->frameDone(static_cast<float>(step));
    // ReplicaManager::ResetHasTransfered(): re-arms the per-tick hand-over budget.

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
}

void logToFile() { Logger::getInstance()->writeMeasurementToFile(); }

void checkSurroundingServers() {
    try {
        // ServerRegionHandler::testConnectionToNeighbours(): connects to known higher-id servers not yet connected.
    } catch (...) {
        DebugPrint("check servers got an execption\n");
    }
}

void checkLoad() {
    const int cpu = ResourceMonitor::getInstance()->GetCPUusageCached();
    if (!isOverloaded(cpu, General::getInstance()->overloadedCPUBorder)) {
        // Sender::sendServerStatus(cpu, false, ...) to the coordinator: status Normal. Needs the network sender.
        return;
    }
    // Overloaded: the region populations (ServerRegionHandler, per region or the 8/27 cells of a single
    // region) go out with sendServerStatus, or "Overloaded but does not have any regions\n". Needs the
    // network sender and the server's region handler.
}

void cleanupLog() { Logger::getInstance()->cleanup(); }

}  // namespace ServerProgram
