/*
 * Starts and runs the game server. Server::start parses and checks the options, then wires the
 * program's singletons (network, region map, scene, logger, replica and interest hooks) to one
 * another and to this server's id. It then connects to the coordinator, registers the MainLoop
 * tasks with the scheduler and blocks in Helpers::run. Server holds references to the singletons
 * and owns the main loop and everything start-up creates; its destructor unhooks the process-wide
 * pointers into those objects. run wraps it all so that an exception becomes a printed line and
 * exit status 1.
 */
#include "Server/ServerProgram.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/LoadMeter.h"
#include "Common/Debug/Logger.h"
#include "Common/Debug/ResourceMonitor.h"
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
#include "Common/Scene/SceneGraph.h"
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

// The time limit ends the process from the I/O thread: the statistics file is
// closed on the way out.
void closeStatisticsFile() { Logger::getInstance()->cleanup(); }

/// The game server. Fetches the program's single instances once and hands
/// them down; owns its main loop and the parts start-up makes, for as long as
/// it runs.
class Server {
public:
    // Members are initialised in declaration order, so console is made before loop, which is
    // handed a reference to the buffer console holds.
    Server()
        : world(*SceneGraph::getInstance()),
          network(*Network::getInstance()),
          regions(*ServerRegionHandler::getInstance()),
          general(*General::getInstance()),
          logger(*Logger::getInstance()),
          console(std::make_shared<ServerConsole::Buffer>()),
          loop({world, network, regions, *ResourceMonitor::getInstance(), general, logger, *console}) {}
    ~Server() {
        // The process-wide hooks and the facade's filter point into this object.
        if (broadcaster) network.getSender()->setBroadcastFilter(nullptr);
        if (interest) NetworkObject::setInterestHook(nullptr);
        if (replicaContext) ReplicaManager::install(nullptr);
        // Clears the logger's pointer to the row source of loop, which start sets; loop itself is
        // destroyed right after this body.
        logger.setProgram(LogProgram::Server, nullptr);
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    int start(int argc, char** argv);

private:
    SceneGraph& world;
    Network& network;
    ServerRegionHandler& regions;
    General& general;
    Logger& logger;
    /// Shared with the console thread, which may outlive this object.
    std::shared_ptr<ServerConsole::Buffer> console;
    MainLoop loop;
    std::unique_ptr<ServerRecorder> recorder;
    std::unique_ptr<NetworkReplicaContext> replicaContext;
    std::unique_ptr<InterestManager> interest;
    std::unique_ptr<InterestBroadcaster> broadcaster;
    std::unique_ptr<CoordinatorLink> link;
};

int Server::start(int argc, char** argv) {
    ServerOptions options = parseServerOptions(argc, argv);
    // A help request or an option the checks refuse ends start here with the status refusal gives,
    // before any thread or file is opened.
    if (auto status = CommandLine::refusal(options, &makeServerOptionsDescription)) return *status;
    std::string secretError;
    // The error text, not the returned pointer, decides failure: a null secret with no error means
    // logins are not checked.
    std::shared_ptr<ClusterSecret const> secret = ClusterSecret::fromOption(options.secretFile, secretError);
    if (!secretError.empty()) {
        DebugPrint("%s\n", secretError.c_str());
        return 1;
    }
    loop.shouldCollideAllObjects = options.collideAll;

    if (options.enableConsole) std::thread(ServerConsole::InputServer{console}).detach();

    logger.setProgram(LogProgram::Server, &loop.statisticsRowSource());
    if (options.log) logger.setFileToWriteTo(options.stats);
    std::atexit(closeStatisticsFile);

    if (!options.record.empty()) {
        // The record file is opened before the network starts, so a bad path ends start with
        // status 1 without listening on any port.
        recorder = std::make_unique<ServerRecorder>(options.record, static_cast<uint32_t>(options.serverId));
        if (!recorder->ok()) {
            DebugPrint("Could not open the record file %s\n", options.record.c_str());
            return 1;
        }
        DebugPrint("Recording to %s\n", options.record.c_str());
        loop.useRecorder(recorder.get());
    }

    boost::asio::io_context io;

    network.setNodeId(static_cast<uint64_t>(options.serverId));
    network.setClusterSecret(secret);
    if (secret) DebugPrint("Server logins prove the cluster secret of %s\n", options.secretFile.c_str());
    SceneObjectFactory::getInstance()->init(static_cast<uint32_t>(options.serverId));
    // The server adds itself to the region pool under its own id; myself is what the region-centre
    // source and the replica context consult later.
    regions.myself = regions.AddServerToPool(static_cast<unsigned int>(options.serverId));
    if (!regions.myself) DebugLog(LogType::Error, "Argh myself is NULL\n");
    regions.countProjectilesInCells = options.collideAll;
    regions.setNetwork(&network);
    regions.setScene(&world);
    ServerRegionHandler* map = &regions;
    // This lambda and the replica context's below capture the handler's address, not a copy, so
    // they read its current regions and myself at each call.
    general.setRegionCenterSource([map] { return map->centerOfFirstRegion(); });
    useServerPlayerListForSpawnGrid(world);

    // Every networked object made from here on decides its hand-overs and
    // replicas against this server's map.
    replicaContext = std::make_unique<NetworkReplicaContext>(network, [map] { return map->myself; });
    ReplicaManager::install(replicaContext.get());

    VTEntryPoint::getInstance()->init(world);

    // The cast to short keeps the port intact only within 1..32767, the range
    // ServerOptions::Validate accepts.
    ServerNetwork::init(network, static_cast<short>(options.port), &io, regions, world);
    DebugPrint("Listening on port %i\n", options.port);
    // Interest filtering is set up only for a positive radius; 0, the default, leaves broadcasts
    // unfiltered, and the destructor removes the hook and filter only when these were made.
    if (options.interestRadius > 0.0f) {
        interest = std::make_unique<InterestManager>(options.interestRadius);
        broadcaster =
            std::make_unique<InterestBroadcaster>(*interest, *network.getSender(), *network.getClientSideSender(), world);
        NetworkObject::setInterestHook(interest.get());
        network.getSender()->setBroadcastFilter(broadcaster.get());
        DebugPrint("Interest radius is %g\n", static_cast<double>(options.interestRadius));
    }

    TimeLimit timeLimit(io, options.timelimit);

    IoThread ioThread(io);
    loop.busyTickMs = options.busyTickMs;
    // Reads the I/O thread's CPU clock, so it lives no longer than the thread.
    std::unique_ptr<LoadMeter> meter;
    if (options.load == "measured") {
        meter = std::make_unique<LoadMeter>(LoadMeter::currentThreadClock(),
                                            LoadMeter::threadClock(ioThread.nativeHandle()));
        loop.useLoadMeter(meter.get());
        DebugPrint("CPU-load figure is measured\n");
    }

    // The coordinator may start later: try once a second until it answers.
    TcpSocketPtr toCoordinator;
    // There is no attempt limit: start-up blocks here until the coordinator answers, and no task
    // is registered yet, so no tick runs meanwhile.
    while (!(toCoordinator = network.reachCoordinator(options.coordHost, options.coordPort, &io)))
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    link = std::make_unique<CoordinatorLink>(network, options.coordHost, options.coordPort,
                                             static_cast<uint32_t>(options.serverId));
    loop.useCoordinatorLink(link.get());
    CoordinatorLink* coordinator = link.get();
    // The welcome handler captures the raw link pointer; the link is owned by this Server, which
    // outlives the scheduler run below.
    static_cast<ServerMessageDispatcher*>(network.getDispatcher())->onCoordinatorWelcome([coordinator] {
        coordinator->welcomed();
    });
    // Hands over the socket reached above; the login is stamped with the current, not yet synced,
    // clock.
    link->logIn(std::move(toCoordinator), Timer::getCurrentTime());

    MainLoop& tasks = loop;
    // Each task is called by the scheduler at the given rate per second; the lambdas hold a
    // reference to loop, valid as long as this Server, which lives across Helpers::run.
    Helpers::registerMainLoopFunction([&tasks] { tasks.mainLoop(); }, 30);
    // The record and statistics tasks are registered only when their files are configured, so
    // recordState never runs here without a recorder.
    if (recorder) Helpers::registerMainLoopFunction([&tasks] { tasks.recordState(); }, 10);
    if (options.log) Helpers::registerMainLoopFunction([&tasks] { tasks.logToFile(); }, 1);
    Helpers::registerMainLoopFunction([&tasks] { tasks.checkSurroundingServers(); }, 1);
    Helpers::registerMainLoopFunction([&tasks] { tasks.checkLoad(); }, 1);
    Helpers::registerMainLoopFunction([&tasks] { tasks.checkCoordinator(); }, 1);
    Helpers::registerMainLoopFunction(&Debug::flushSuppressed, 1);

    Helpers::run();

    // Only reached if something stops the scheduler; the time limit ends the process instead.
    if (options.log) logger.cleanup();
    // The loop's pointer is dropped before meter, a local of this function, is destroyed on
    // return.
    loop.useLoadMeter(nullptr);
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    // Counts from start-up until the coordinator's welcome resynchronises it;
    // taken before parsing so even an option error has a readable prefix.
    Timer::sync_clock(0);
    try {
        // Made inside the try, so its destructor still unhooks the process-wide pointers when
        // start throws, for example a program_options error for a wrongly typed value.
        Server server;
        return server.start(argc, argv);
    } catch (std::exception const& e) {
        DebugPrint("boost error in main %s\n", e.what());
    } catch (...) {
        DebugPrint("Execption in main\n");
    }
    // Reached only after an exception.
    return 1;
}

}  // namespace ServerProgram
