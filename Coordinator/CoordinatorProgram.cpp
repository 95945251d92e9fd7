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

int start(int argc, char** argv) {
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

    CoordinatorRegionHandler* regions = CoordinatorRegionHandler::getInstance();
    if (options.splitTechnique != 0)
        regions->setTolvarTechnique(options.splitThreshold);
    else
        regions->setMatrixTechnique(static_cast<Dimension::Dimension>(options.splitDimension));

    regions->splitLogFile = options.splitlog;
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
        if (regions->recoverFromSplitLog(previousLog, Timer::getCurrentTime())) {
            hasCreatedInitial = true;
            regions->LogRegionMap();
        } else {
            DebugLog(LogType::Error, "No map to recover in %s, the world goes to server 0\n", options.splitlog.c_str());
        }
    }
    reportTimeoutSeconds = options.reportTimeout;

    General* general = General::getInstance();
    general->overloadedCPUBorder = options.hiCpu;
    general->underloadedCPUBorder = options.lowCpu;
    general->averageloadedCPUBorder = options.avgCpu;

    Logger::getInstance()->setProgram(LogProgram::Coordinator);
    if (options.log) Logger::getInstance()->setFileToWriteTo(options.stats);
    std::atexit(cleanupLog);

    general->setSpwanType(static_cast<spwanType::spwanType>(options.spawnType), options.numberOfPlayers);

    boost::asio::io_context io;
    Network::getInstance()->setClusterSecret(secret);
    if (secret) DebugPrint("Server logins prove the cluster secret of %s\n", options.secretFile.c_str());
    CoordinatorNetwork::init(*Network::getInstance(), static_cast<short>(options.port), &io, *regions);
    DebugPrint("Listening on port %i\n", options.port);

    TimeLimit timeLimit(io, options.timelimit);

    IoThread ioThread(io);

    Helpers::registerMainLoopFunction(&mainLoop, 30);
    Helpers::registerMainLoopFunction(&checkServers, 1);
    Helpers::registerMainLoopFunction(&checkReports, 1);
    Helpers::registerMainLoopFunction(&Debug::flushSuppressed, 1);
    if (options.log) Helpers::registerMainLoopFunction(&logToFile, 1);

    Helpers::run();
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    // Taken before parsing so even an option error has a readable prefix.
    Timer::sync_clock(0);
    try {
        return start(argc, argv);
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
