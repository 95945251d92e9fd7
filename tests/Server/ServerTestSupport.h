#pragma once
// Starting the built Veltra_server in whole-program tests.
#include "tests/Support/FreePort.h"
#include "tests/Support/Process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace server_test {

constexpr std::chrono::seconds Deadline{10};

/// A port in 10000-32767 free for TCP and UDP on 127.0.0.1 right now.
inline int freePort() { return testsupport::freePort(); }

/// A stand-in for the coordinator: accepts every server's connection on a free
/// loopback port and reads and drops what they send, so servers get past
/// their coordinator connection and tick. One per test program, never torn
/// down (its threads end with the process).
class SilentCoordinator {
public:
    static SilentCoordinator& instance() {
        static SilentCoordinator* coordinator = new SilentCoordinator();
        return *coordinator;
    }
    int port() const { return listenPort; }

private:
    SilentCoordinator() : acceptor(io) {
        using boost::asio::ip::tcp;
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), freePort()));
        acceptor.listen();
        listenPort = acceptor.local_endpoint().port();
        std::thread([this] { acceptLoop(); }).detach();
    }
    void acceptLoop() {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
            boost::system::error_code error;
            acceptor.accept(*socket, error);
            if (error) return;
            std::thread([socket] {
                char chunk[4096];
                boost::system::error_code readError;
                while (!readError) socket->read_some(boost::asio::buffer(chunk), readError);
            }).detach();
        }
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    int listenPort = 0;
};

/// Starts the server with exactly `args`.
inline std::unique_ptr<veltra_test::Process> startServerRaw(std::vector<std::string> const& args) {
    return std::make_unique<veltra_test::Process>(veltra_test::programPath("Veltra_server"), args);
}

/// Starts the server on a free port with no statistics file, connected to the
/// silent coordinator, plus `args`.
inline std::unique_ptr<veltra_test::Process> startServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(freePort()), "--log", "false", "--coord-port",
                               std::to_string(SilentCoordinator::instance().port())});
    return startServerRaw(args);
}

/// Sends an empty line and waits for its reply: proof that the server ticks and
/// has executed everything typed before. Returns the reply's line index.
inline std::optional<size_t> roundTrip(veltra_test::Process& server, size_t from) {
    if (!server.write("\n")) return std::nullopt;
    return server.waitForLine("unknown command", Deadline, from);
}

}  // namespace server_test
