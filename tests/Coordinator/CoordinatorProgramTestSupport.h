#pragma once
// Whole-program tests of the built Coordinator: start it on a free port with
// its files in a temporary folder, talk to it as game servers do over real TCP
// connections on 127.0.0.1 (frames built and cut by the project's serializer),
// and read its split log.
#include "Common/Network/LoginTypes.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/MessageTypes.h"
#include "Object.pb.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/Process.h"
#include "tests/Support/ScriptedPeer.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace coordinator_test {

using namespace std::chrono_literals;
using veltra_test::Process;
using testsupport::as;

constexpr std::chrono::milliseconds Deadline{10000};

/// A folder under /tmp for one test's files, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/veltra_coordinator_test_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::string file(std::string const& name) const { return path + "/" + name; }

    std::string path;
};

inline std::unique_ptr<Process> startCoordinatorRaw(std::vector<std::string> const& args) {
    return std::make_unique<Process>(veltra_test::programPath("Coordinator"), args);
}

/// A running coordinator on a free port whose split log and statistics file
/// live in `dir`. Statistics are off unless `extra` gives `--log`.
struct RunningCoordinator {
    int port = 0;
    std::string splitLog;
    std::unique_ptr<Process> process;

    Process& operator*() { return *process; }
    Process* operator->() { return process.get(); }
};

inline RunningCoordinator startCoordinator(TempDir const& dir, std::vector<std::string> extra = {}) {
    RunningCoordinator c;
    c.port = testsupport::freePort();
    c.splitLog = dir.file("splitlog.txt");
    std::vector<std::string> args = {"--port", std::to_string(c.port), "--splitlog", c.splitLog,
                                     "--stats", dir.file("stats.csv")};
    if (std::find(extra.begin(), extra.end(), "--log") == extra.end()) args.insert(args.end(), {"--log", "0"});
    // Scripted servers report only when a test makes them; a test of the
    // report timeout gives its own.
    if (std::find(extra.begin(), extra.end(), "--report-timeout") == extra.end())
        args.insert(args.end(), {"--report-timeout", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    c.process = startCoordinatorRaw(args);
    if (!c.process->waitForLine("Listening on port " + std::to_string(c.port), Deadline))
        throw std::runtime_error("coordinator did not start:\n" + c.process->output());
    return c;
}

/// One region of a RegionUpdate or of a split-log block.
struct Box {
    float min[3];
    float max[3];
};

inline Box boxOf(Veltra::Region const& r) {
    return Box{{r.min().x(), r.min().y(), r.min().z()}, {r.max().x(), r.max().y(), r.max().z()}};
}

inline bool sameBox(Box const& a, Box const& b) {
    for (int i = 0; i < 3; ++i)
        if (a.min[i] != b.min[i] || a.max[i] != b.max[i]) return false;
    return true;
}

inline Box const WholeWorld{{-1000.0f, -1000.0f, -1000.0f}, {1000.0f, 1000.0f, 1000.0f}};

/// Volume of the regions of `update` that `serverId` controls.
inline double volumeOf(Veltra::RegionUpdate const& update, unsigned int serverId) {
    double volume = 0.0;
    for (auto const& r : update.regions()) {
        if (r.hostid() != serverId) continue;
        const Box b = boxOf(r);
        volume += double(b.max[0] - b.min[0]) * double(b.max[1] - b.min[1]) * double(b.max[2] - b.min[2]);
    }
    return volume;
}
constexpr double WorldVolume = 2000.0 * 2000.0 * 2000.0;

inline std::vector<unsigned int> hostIds(Veltra::RegionUpdate const& update) {
    std::vector<unsigned int> ids;
    for (auto const& h : update.hosts()) ids.push_back(h.serverid());
    return ids;
}

inline Veltra::NeighbourHost const* hostEntry(Veltra::RegionUpdate const& update, unsigned int serverId) {
    for (auto const& h : update.hosts())
        if (h.serverid() == serverId) return &h;
    return nullptr;
}

/// A game server as the coordinator sees it: one TCP connection, frames in
/// both directions, everything received kept in order.
class ScriptedServer : public testsupport::WireLink {
public:
    /// Connects to the coordinator on 127.0.0.1:`port`, trying again until
    /// the deadline like a real server does.
    explicit ScriptedServer(int port) : WireLink(connectTo(port, Deadline)) {}

    /// A server's login (type 2). `port` is the port text it gives its peers.
    bool login(unsigned int id, std::optional<std::string> port = std::string("21042")) {
        Veltra::Login login;
        login.set_logintype(LoginType::NearServer);
        login.set_serverid(id);
        login.set_qport(id * 65536u);
        if (port) login.set_port(*port);
        return send(login);
    }

    /// Logs in and waits for the welcome.
    std::optional<Veltra::CoordinatorWelcome> loginAndWait(unsigned int id, std::string const& port = "21042") {
        const size_t before = count(MessageTypes::CoordinatorWelcome);
        if (!login(id, port)) return std::nullopt;
        return waitFor<Veltra::CoordinatorWelcome>(MessageTypes::CoordinatorWelcome, before, Deadline);
    }

    /// Logs in again under the same id and waits for the new welcome. The
    /// coordinator handles each connection's messages in order and queues
    /// per connection in order, so once the welcome is here everything sent
    /// before has been handled and whatever it queued for this server has
    /// arrived. Logging in again keeps the server's regions.
    bool sync(unsigned int id, std::string const& port = "21042") { return loginAndWait(id, port).has_value(); }

    bool report(Veltra::ServerStatus::InfoType status, uint32_t cpuLoad,
                std::function<void(Veltra::ServerStatus&)> const& fill = {}) {
        Veltra::ServerStatus message;
        message.set_status(status);
        message.set_cpuload(cpuLoad);
        if (fill) fill(message);
        return send(message);
    }
    /// An overloaded report of a server with one region: its eight 2x2x2
    /// cells, all equally populated.
    bool reportOverloaded(uint32_t cpuLoad = 95) {
        return report(Veltra::ServerStatus::Overloaded, cpuLoad, [](Veltra::ServerStatus& m) {
            for (int i = 0; i < 8; ++i) m.mutable_futureregions()->add_twoxtwoxtwo(4);
        });
    }

    /// Waits until the coordinator has closed the connection.
    bool waitForEnd(std::chrono::milliseconds timeout = Deadline) { return ended(timeout); }
};

/// One block of the split log: the time and, per server in pool order, its
/// regions.
struct SplitLogBlock {
    struct Entry {
        unsigned int id;
        std::string min, max;
        unsigned int population;
    };
    long long time = -1;
    std::vector<std::pair<unsigned int, std::vector<Entry>>> servers;

    std::vector<Entry> const* regionsOf(unsigned int server) const {
        for (auto const& s : servers)
            if (s.first == server) return &s.second;
        return nullptr;
    }
};

/// The blocks of a split log; a line that fits no rule marks the whole file
/// unreadable (nullopt).
inline std::optional<std::vector<SplitLogBlock>> readSplitLog(std::string const& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::vector<SplitLogBlock> blocks;
    std::string line;
    bool wantTime = false;
    while (std::getline(file, line)) {
        if (line == "########") {
            blocks.emplace_back();
            wantTime = true;
        } else if (blocks.empty()) {
            return std::nullopt;
        } else if (wantTime) {
            blocks.back().time = std::stoll(line);
            wantTime = false;
        } else if (line.rfind("\t\t", 0) == 0) {
            if (blocks.back().servers.empty()) return std::nullopt;
            std::istringstream fields(line.substr(2));
            SplitLogBlock::Entry e{};
            if (!(fields >> e.id >> e.min >> e.max >> e.population)) return std::nullopt;
            if (line.back() != ' ') return std::nullopt;
            blocks.back().servers.back().second.push_back(e);
        } else if (line.rfind("\t", 0) == 0) {
            blocks.back().servers.emplace_back(static_cast<unsigned int>(std::stoul(line.substr(1))),
                                               std::vector<SplitLogBlock::Entry>());
        } else {
            return std::nullopt;
        }
    }
    return blocks;
}

/// Waits until the split log holds at least `count` blocks; returns them.
inline std::vector<SplitLogBlock> waitForSplitLogBlocks(std::string const& path, size_t count,
                                                       std::chrono::milliseconds timeout = Deadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto blocks = readSplitLog(path);
        if ((blocks && blocks->size() >= count) || std::chrono::steady_clock::now() > deadline)
            return blocks.value_or(std::vector<SplitLogBlock>());
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace coordinator_test
