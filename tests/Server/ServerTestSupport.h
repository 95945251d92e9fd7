#pragma once
// Starting the built Veltra_server in whole-program tests.
#include "tests/support/Process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server_test {

constexpr std::chrono::seconds Deadline{10};

/// A port in 10000-32767 that is free for TCP and UDP on 127.0.0.1 right now.
inline int freePort() {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, 32767);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(rng);
        bool free = true;
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const int s = ::socket(AF_INET, type, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = free && s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (s >= 0) ::close(s);
        }
        if (free) return port;
    }
    throw std::runtime_error("no free port in 10000-32767");
}

/// Starts the server with exactly `args`.
inline std::unique_ptr<veltra_test::Process> startServerRaw(std::vector<std::string> const& args) {
    return std::make_unique<veltra_test::Process>(veltra_test::programPath("Veltra_server"), args);
}

/// Starts the server on a free port with no statistics file, plus `args`.
inline std::unique_ptr<veltra_test::Process> startServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(freePort()), "--log", "false"});
    return startServerRaw(args);
}

/// Sends an empty line and waits for its reply: proof that the server ticks and
/// has executed everything typed before. Returns the reply's line index.
inline std::optional<size_t> roundTrip(veltra_test::Process& server, size_t from) {
    if (!server.write("\n")) return std::nullopt;
    return server.waitForLine("unknown command", Deadline, from);
}

}  // namespace server_test
