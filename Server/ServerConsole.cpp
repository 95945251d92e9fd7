#include "Server/ServerConsole.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

#include <cerrno>
#include <deque>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace ServerConsole {
namespace {

std::deque<std::string> buf;
std::mutex mutex;
bool reportedFull = false;  // guarded by mutex; one diagnostic per flood, not per line

// Caller holds mutex.
void appendLocked(std::string&& line) {
    if (buf.size() >= MaxWaitingLines) {
        if (!reportedFull) {
            DebugPrint("Console buffer full (%zu lines waiting), dropping input\n", buf.size());
            reportedFull = true;
        }
        return;
    }
    buf.push_back(std::move(line));
}

struct ConsoleCommand {
    char const* name;
    char const* shortName;
    std::string (*run)(Target const& target);
};

std::string setCpuFigure(Target const& target, short percent) {
    target.monitor.SetCPUusageCache(percent);
    return std::string();
}

std::string score(Target const& target) {
    return std::to_string(target.general.redTeamScore) + " - " + std::to_string(target.general.blueTeamScore);
}

std::string players(Target const& target) { return std::to_string(target.world.numberOfPlayers()); }

std::string watchers(Target const& target) {
    WatcherRegistry const* registry = target.network.getWatcherManager();
    return std::to_string(registry ? registry->watcherEndpoints().size() : 0u);
}

std::string shots(Target const& target) {
    SceneGraph::ObjectList const* list = target.world.getListOfType(SceneGraphType::Projectile);
    return std::to_string(list ? list->size() : 0u);
}

std::string resetAll(Target const& target) {
    if (SceneGraph::ObjectList* list = target.world.getListOfType(SceneGraphType::Player))
        for (Transform* object : *list)
            if (auto* player = dynamic_cast<Player*>(object)) player->respawn();
    return std::string();
}

// Matched against the whole line.
const ConsoleCommand commands[] = {
    {"players", "pl", &players},
    {"watchers", "wt", &watchers},
    {"shots", "sh", &shots},
    {"score", "sc", &score},
    {"highcpu", "hcpu", [](Target const& target) { return setCpuFigure(target, 99); }},
    {"averagecpu", "acpu", [](Target const& target) { return setCpuFigure(target, 50); }},
    {"lowcpu", "lcpu", [](Target const& target) { return setCpuFigure(target, 0); }},
    {"toggleFakeCPU", "tfc",
     [](Target const& target) {
         target.fakeCpuMode = !target.fakeCpuMode;
         return std::string();
     }},
    {"reset all", "ra", &resetAll},
};

}  // namespace

void push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    appendLocked(std::move(line));
}

void pushLines(std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& line : lines) appendLocked(std::move(line));
    lines.clear();
}

bool pop(std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (buf.empty()) {
        reportedFull = false;
        return false;
    }
    line = std::move(buf.back());
    buf.pop_back();
    return true;
}

std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return buf.size();
}

void clearForTesting() {
    std::lock_guard<std::mutex> lock(mutex);
    buf.clear();
    reportedFull = false;
}

void InputServer::operator()() const { readLines(STDIN_FILENO); }

void InputServer::readLines(int fd) {
    std::string partial;
    bool cutting = false;  // dropping the tail of an over-long line
    std::vector<std::string> complete;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An inherited non-blocking descriptor: wait instead of spinning.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                complete.push_back(std::move(partial));
                partial.clear();
                cutting = false;
            } else if (partial.size() < MaxLineLength) {
                partial += c;
            } else if (!cutting) {
                cutting = true;
                DebugPrint("Console line longer than %zu characters cut\n", MaxLineLength);
            }
        }
        if (!complete.empty()) pushLines(complete);
    }
    if (!partial.empty()) push(std::move(partial));
    DebugPrint("Console input ended\n");
}

std::string execute(std::string const& line, Target const& target) {
    for (auto const& command : commands) {
        if (line == command.name || line == command.shortName) return command.run(target);
    }
    return "unknown command";
}

}  // namespace ServerConsole
