#pragma once
#include "Common/Engine/Timer.h"

class CoordinatorRegionHandler;
class Logger;
class Network;
class Sender;

namespace CoordinatorProgram {

/// checkServers on a given pool and sender; `createdInitial` plays the part
/// of MainLoop::hasCreatedInitial. `sender` may be null (nothing is sent).
void checkServersOn(CoordinatorRegionHandler& regions, Sender* sender, bool& createdInitial);

/// The coordinator's tick and its once-a-second tasks, each a member the
/// program registers with the scheduler, over the program's network facade,
/// region map and statistics (not owned; each outlives the loop). Everything
/// here runs on the main thread.
class MainLoop {
public:
    MainLoop(Network& network, CoordinatorRegionHandler& regions, Logger& logger);
    MainLoop(MainLoop const&) = delete;
    MainLoop& operator=(MainLoop const&) = delete;

    /// One tick, 30 per second: dispatch every received event, then flush.
    void mainLoop();
    /// Once a second: the whole world to server 0 once it may take it, and
    /// again whenever every region has been lost with the servers that held them.
    void checkServers();
    /// Once a second: servers silent for longer than the report timeout are
    /// taken as gone and their regions handed on.
    void checkReports();
    /// Once a second when logging: one statistics row.
    void logToFile();

    /// The initial region has been handed out (or server 0 already held
    /// regions). Server 0 coming back is just another free server, unless no
    /// server holds any region any more: then the world is handed out again.
    bool hasCreatedInitial = false;
    /// Seconds without a load report before a server is taken as gone; 0: never.
    int reportTimeoutSeconds = 5;

private:
    Network& network;
    CoordinatorRegionHandler& regions;
    Logger& logger;
    /// The tick's frame clock.
    Timer timer;
};

}  // namespace CoordinatorProgram
