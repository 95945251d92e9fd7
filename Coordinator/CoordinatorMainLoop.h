#pragma once
#include "Common/Engine/Timer.h"

class CoordinatorRegionHandler;
class Sender;

/// The coordinator's tick and its once-a-second tasks. Everything here runs on
/// the main thread, inside the scheduler.
namespace CoordinatorProgram {

/// The initial region has been handed out (or server 0 already held regions).
/// Server 0 coming back is just another free server, unless no server holds
/// any region any more: then the world is handed out again.
extern bool hasCreatedInitial;
/// The tick's frame clock.
extern Timer timer;

/// One tick, 30 per second: dispatch every received event, then flush.
void mainLoop();
/// Once a second: the whole world to server 0 once it may take it, and
/// again whenever every region has been lost with the servers that held them.
void checkServers();
/// Seconds without a load report before a server is taken as gone; 0: never.
extern int reportTimeoutSeconds;
/// Once a second: servers silent for longer than the report timeout are
/// taken as gone and their regions handed on.
void checkReports();

/// Once a second when logging: one statistics row.
void logToFile();
/// Process-exit handler: closes the statistics file.
void cleanupLog();

/// checkServers on a given pool and sender; `createdInitial` plays the part
/// of hasCreatedInitial. `sender` may be null (nothing is sent).
void checkServersOn(CoordinatorRegionHandler& regions, Sender* sender, bool& createdInitial);

}  // namespace CoordinatorProgram
