#include "Server/ServerProgram.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/LoadMeter.h"
#include "Common/Debug/Logger.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Gamelogic/VTEntryPoint.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/IoThread.h"
#include "Common/Network/Network.h"
#include "Common/Network/TimeLimit.h"
#include "Common/InterestManager/InterestBroadcaster.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/ReplicaManager/ReplicaManager.h"
#include "Common/Security/ClusterSecret.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/CoordinatorLink.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerNetwork.h"
#include "Server/ServerConsole.h"
#include "Server/ServerMainLoop.h"
#include "Server/ServerOptions.h"
#include "Server/ServerRecorder.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

namespace ServerProgram {
namespace {

int start(int argc, char** argv) {
    ServerOptions options = parseServerOptions(argc, argv);
    if (auto status = CommandLine::refusal(options, &makeServerOptionsDescription)) return *status;
    std::string secretError;
    std::shared_ptr<ClusterSecret const> secret = ClusterSecret::fromOption(options.secretFile, secretError);
    if (!secretError.empty()) {
        DebugPrint("%s\n", secretError.c_str());
        return 1;
    }
    shouldCollideAllObjects = options.collideAll;

    if (options.enableConsole) std::thread(ServerConsole::InputServer{}).detach();

    Logger::getInstance()->setProgram(LogProgram::Server, statisticsRowSource());
    if (options.log) Logger::getInstance()->setFileToWriteTo(options.stats);
    std::atexit(cleanupLog);

    std::unique_ptr<ServerRecorder> record;
    if (!options.record.empty()) {
        record = std::make_unique<ServerRecorder>(options.record, static_cast<uint32_t>(options.serverId));
        if (!record->ok()) {
            DebugPrint("Could not open the record file %s\n", options.record.c_str());
            return 1;
        }
        DebugPrint("Recording to %s\n", options.record.c_str());
    }

    boost::asio::io_context io;

    Network* network = Network::getInstance();
    network->setNodeId(static_cast<uint64_t>(options.serverId));
    network->setClusterSecret(secret);
    if (secret) DebugPrint("Server logins prove the cluster secret of %s\n", options.secretFile.c_str());
    SceneObjectFactory::getInstance()->init(static_cast<uint32_t>(options.serverId));
    ServerRegionHandler* regions = ServerRegionHandler::getInstance();
    regions->myself = regions->AddServerToPool(static_cast<unsigned int>(options.serverId));
    if (!regions->myself) DebugLog(LogType::Error, "Argh myself is NULL\n");
    regions->countProjectilesInCells = options.collideAll;
    General::getInstance()->setRegionCenterSource([regions] { return regions->centerOfFirstRegion(); });
    useServerPlayerListForSpawnGrid();

    // Every networked object made from here on decides its hand-overs and
    // replicas against this server's map.
    static NetworkReplicaContext replicaContext(*network, [regions] { return regions->myself; });
    ReplicaManager::install(&replicaContext);

    VTEntryPoint::getInstance()->init();

    ServerNetwork::init(*network, static_cast<short>(options.port), &io, *regions);
    DebugPrint("Listening on port %i\n", options.port);
    if (options.interestRadius > 0.0f) {
        static InterestManager interest(options.interestRadius);
        static InterestBroadcaster broadcaster(interest, *network->getSender(), *network->getClientSideSender());
        NetworkObject::setInterestHook(&interest);
        network->getSender()->setBroadcastFilter(&broadcaster);
        DebugPrint("Interest radius is %g\n", static_cast<double>(options.interestRadius));
    }

    TimeLimit timeLimit(io, options.timelimit);

    IoThread ioThread(io);
    busyTickMs = options.busyTickMs;
    // Reads the I/O thread's CPU clock, so it lives no longer than the thread.
    std::unique_ptr<LoadMeter> meter;
    if (options.load == "measured") {
        meter = std::make_unique<LoadMeter>(LoadMeter::currentThreadClock(),
                                            LoadMeter::threadClock(ioThread.nativeHandle()));
        loadMeter = meter.get();
        DebugPrint("CPU-load figure is measured\n");
    }

    // The coordinator may start later: try once a second until it answers.
    TcpSocketPtr toCoordinator;
    while (!(toCoordinator = network->reachCoordinator(options.coordHost, options.coordPort, &io)))
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    static CoordinatorLink link(*network, options.coordHost, options.coordPort,
                                static_cast<uint32_t>(options.serverId));
    coordinatorLink = &link;
    static_cast<ServerMessageDispatcher*>(network->getDispatcher())->onCoordinatorWelcome([] {
        coordinatorLink->welcomed();
    });
    link.logIn(std::move(toCoordinator), Timer::getCurrentTime());

    Helpers::registerMainLoopFunction(&mainLoop, 30);
    if (record) Helpers::registerMainLoopFunction([&record] { recordState(*record); }, 10);
    if (options.log) Helpers::registerMainLoopFunction(&logToFile, 1);
    Helpers::registerMainLoopFunction(&checkSurroundingServers, 1);
    Helpers::registerMainLoopFunction(&checkLoad, 1);
    Helpers::registerMainLoopFunction(&checkCoordinator, 1);
    Helpers::registerMainLoopFunction(&Debug::flushSuppressed, 1);

    Helpers::run();

    // Only reached if something stops the scheduler; the time limit ends the process instead.
    if (options.log) cleanupLog();
    loadMeter = nullptr;
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    // Counts from start-up until the coordinator's welcome resynchronises it;
    // taken before parsing so even an option error has a readable prefix.
    Timer::sync_clock(0);
    try {
        return start(argc, argv);
    } catch (std::exception const& e) {
        DebugPrint("boost error in main %s\n", e.what());
    } catch (...) {
        DebugPrint("Execption in main\n");
    }
    return 1;
}

}  // namespace ServerProgram
