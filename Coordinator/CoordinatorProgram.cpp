#include "Coordinator/CoordinatorProgram.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/IoThread.h"
#include "Common/Network/Network.h"
#include "Common/Network/TimeLimit.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Security/ClusterSecret.h"
#include "Coordinator/CoordinatorMainLoop.h"
#include "Coordinator/CoordinatorOptions.h"
#include "Coordinator/CoordinatorRegionHandler.h"
#include "Coordinator/Network/CoordinatorNetwork.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <iostream>
#include <thread>

namespace CoordinatorProgram {
namespace {

void wipeSplitLog(std::string const& name) {
    std::FILE* file = std::fopen(name.c_str(), "w+");
    if (file == nullptr) {
        DebugLog(LogType::Error, "Error in wiping log file\n");
        return;
    }
    std::fclose(file);
}

// The time limit ends the process from the I/O thread: the statistics file is
// closed on the way out.
void closeStatisticsFile() { Logger::getInstance()->cleanup(); }

/// The coordinator. Fetches the program's single instances once and hands
/// them down; owns its main loop.
class Coordinator {
public:
    Coordinator()
        : network(*Network::getInstance()),
          regions(*CoordinatorRegionHandler::getInstance()),
          general(*General::getInstance()),
          logger(*Logger::getInstance()),
          loop(network, regions, logger) {}

    int start(int argc, char** argv);

private:
    Network& network;
    CoordinatorRegionHandler& regions;
    General& general;
    Logger& logger;
    MainLoop loop;
};

int Coordinator::start(int argc, char** argv) {
    CoordinatorOptions options = parseCoordinatorOptions(argc, argv);
    if (auto status = CommandLine::refusal(options, &makeCoordinatorOptionsDescription)) return *status;
    std::string secretError;
    std::shared_ptr<ClusterSecret const> secret = ClusterSecret::fromOption(options.secretFile, secretError);
    if (!secretError.empty()) {
        DebugPrint("%s\n", secretError.c_str());
        return 1;
    }

    // The coordinator's clock is the reference of the whole system.
    Timer::sync_clock(0);

    if (options.splitTechnique != 0)
        regions.setTolvarTechnique(options.splitThreshold);
    else
        regions.setMatrixTechnique(static_cast<Dimension::Dimension>(options.splitDimension));

    regions.splitLogFile = options.splitlog;
    // A restarted coordinator may take the map back from the log it wrote
    // before; the log then starts again with that map.
    std::string previousLog;
    if (options.recoverMap) {
        std::ifstream in(options.splitlog);
        std::stringstream text;
        text << in.rdbuf();
        previousLog = text.str();
    }
    wipeSplitLog(options.splitlog);
    if (options.recoverMap) {
        if (regions.recoverFromSplitLog(previousLog, Timer::getCurrentTime())) {
            loop.hasCreatedInitial = true;
            regions.LogRegionMap();
        } else {
            DebugLog(LogType::Error, "No map to recover in %s, the world goes to server 0\n", options.splitlog.c_str());
        }
    }
    loop.reportTimeoutSeconds = options.reportTimeout;

    general.overloadedCPUBorder = options.hiCpu;
    general.underloadedCPUBorder = options.lowCpu;
    general.averageloadedCPUBorder = options.avgCpu;

    logger.setProgram(LogProgram::Coordinator);
    if (options.log) logger.setFileToWriteTo(options.stats);
    std::atexit(closeStatisticsFile);

    general.setSpwanType(static_cast<spwanType::spwanType>(options.spawnType), options.numberOfPlayers);

    boost::asio::io_context io;
    network.setClusterSecret(secret);
    if (secret) DebugPrint("Server logins prove the cluster secret of %s\n", options.secretFile.c_str());
    // The facade's world: the process's, which no game object reaches here.
    CoordinatorNetwork::init(network, static_cast<short>(options.port), &io, regions, *SceneGraph::getInstance());
    DebugPrint("Listening on port %i\n", options.port);

    TimeLimit timeLimit(io, options.timelimit);

    IoThread ioThread(io);

    MainLoop& tasks = loop;
    Helpers::registerMainLoopFunction([&tasks] { tasks.mainLoop(); }, 30);
    Helpers::registerMainLoopFunction([&tasks] { tasks.checkServers(); }, 1);
    Helpers::registerMainLoopFunction([&tasks] { tasks.checkReports(); }, 1);
    Helpers::registerMainLoopFunction(&Debug::flushSuppressed, 1);
    if (options.log) Helpers::registerMainLoopFunction([&tasks] { tasks.logToFile(); }, 1);

    Helpers::run();
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    // Taken before parsing so even an option error has a readable prefix.
    Timer::sync_clock(0);
    try {
        Coordinator coordinator;
        return coordinator.start(argc, argv);
    } catch (std::exception const& e) {
        DebugLog(LogType::Error, "Error in coordinator main\n");
        DebugPrint("%s\n", e.what());
    } catch (...) {
        DebugLog(LogType::Error, "Error in coordinator main\n");
    }
    // Not started (port in use, unreadable options): a failure, not a clean end.
    return 1;
}

}  // namespace CoordinatorProgram
