#pragma once
// Starting the built Veltra_server in whole-program tests.
#include "tests/Support/FreePort.h"
#include "tests/Support/Process.h"
#include "tests/Support/ScriptedPeer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server_test {

constexpr std::chrono::seconds Deadline{10};

/// A port in 10000-32767 free for TCP and UDP on 127.0.0.1 right now.
inline int freePort() { return testsupport::freePort(); }

/// A stand-in for the coordinator that takes every server's connection and
/// drops what they send, so servers get past their coordinator connection
/// and tick: its port.
inline int silentCoordinatorPort() { return testsupport::SilentPeer::instance().port(); }

/// Starts the server with exactly `args`.
inline std::unique_ptr<veltra_test::Process> startServerRaw(std::vector<std::string> const& args) {
    return std::make_unique<veltra_test::Process>(veltra_test::programPath("Veltra_server"), args);
}

/// Starts the server on a free port with no statistics file, connected to the
/// silent coordinator, plus `args`.
inline std::unique_ptr<veltra_test::Process> startServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(freePort()), "--log", "false", "--coord-port",
                               std::to_string(silentCoordinatorPort())});
    return startServerRaw(args);
}

/// Sends an empty line and waits for its reply: proof that the server ticks and
/// has executed everything typed before. Returns the reply's line index.
inline std::optional<size_t> roundTrip(veltra_test::Process& server, size_t from) {
    if (!server.write("\n")) return std::nullopt;
    return server.waitForLine("unknown command", Deadline, from);
}

}  // namespace server_test
