/*
 * Drives the coordinator. Each tick dispatches received messages and then flushes the sender. Once
 * a second, separate tasks give the whole world to server 0 when no region is held, drop servers
 * that stopped reporting, and write a statistics row.
 */
#include "Coordinator/CoordinatorMainLoop.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Region/ControllingServer.h"
#include "Coordinator/CoordinatorRegionHandler.h"

#include <algorithm>

namespace CoordinatorProgram {

namespace {
// The world every server shares: server 0 starts with all of it.
const Vector3 WorldMin(-1000.0f, -1000.0f, -1000.0f);
const Vector3 WorldMax(1000.0f, 1000.0f, 1000.0f);
// Marks the initial region in Tolvar's split history.
constexpr int InitialSplitMark = -42;
}  // namespace

MainLoop::MainLoop(Network& network, CoordinatorRegionHandler& regions, Logger& logger)
    : network(network), regions(regions), logger(logger) {}

void MainLoop::mainLoop() {
    const double dt = timer.getTimeDiff();
    logger.frameDone(static_cast<float>(dt));
    // Dispatching before the flush lets replies produced by the handlers go out in the same tick.
    network.dispatchReceivedMessages();
    try {
        // There may be no sender yet. Any exception from the flush is caught and printed, so the
        // tick keeps running.
        if (Sender* sender = network.getSender()) sender->sendMessages();
    } catch (...) {
        DebugPrint("Network::getInstance()->getSender()->sendMessages() threw an execption\n");
    }
}

void checkServersOn(CoordinatorRegionHandler& regions, Sender* sender, bool& createdInitial) {
    if (regions.servers.empty()) return;
    if (createdInitial) {
        // While any server still holds a region, the world remains covered and nothing is done.
        const bool worldHeld = std::any_of(regions.servers.begin(), regions.servers.end(),
                                           [](ControllingServer const& s) { return !s.regions.empty(); });
        if (worldHeld) return;
        // The last servers holding regions left with nobody to take them
        // over: no part of the world has a server. Start again as at start-up.
        DebugLog(LogType::Error, "No server holds a region any more, the world goes to server 0 again\n");
        // Clearing the flag lets the steps below hand the world to server 0 in this same call.
        createdInitial = false;
    }
    ControllingServer* first = regions.getControllingServer(0);
    // Until server 0 exists and may alter regions, this task simply returns and retries the next
    // second.
    if (first == nullptr || !first->MayAlterRegions()) {
        DebugLog(LogType::Info, "May !NOT! alter regions Or server 0 not found\n");
        return;
    }
    // Server 0 already holds regions, so nothing is handed out, but the flag is set.
    if (!first->regions.empty()) {
        createdInitial = true;
        return;
    }
    first->AddRegion(WorldMin, WorldMax);
    first->splitHistory.push_back(InitialSplitMark);
    first->gridDimension = 0;
    DebugLog(LogType::Info, "Sending initial region to %d\n", 0);
    // With no sender, the region is still assigned locally; only the message is skipped.
    if (sender) sender->sendRegionUpdate(first, nullptr);
    regions.LogRegionMap();
    first->inUse = true;
    createdInitial = true;
}

void MainLoop::checkServers() { checkServersOn(regions, network.getSender(), hasCreatedInitial); }

void MainLoop::checkReports() {
    // The timeout is converted to milliseconds in 64 bits; the default of 5 seconds gives 5000.
    regions.dropSilentServers(Timer::getCurrentTime(), int64_t{reportTimeoutSeconds} * 1000);
}

void MainLoop::logToFile() { logger.writeMeasurementToFile(); }

}  // namespace CoordinatorProgram
