/*
 * Runs the server console in two halves. A reader thread splits standard input into bounded lines
 * and queues them in a mutex-guarded Buffer. On the main thread, execute matches each taken line
 * against a fixed command table and runs its handler on a Target of references. The only state the
 * two threads share is the Buffer.
 */
#include "Server/ServerConsole.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace ServerConsole {
namespace {

// One table row: a line equal to either name runs `run`, whose returned text is the reply.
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

// A facade without a watcher registry reports 0.
std::string watchers(Target const& target) {
    WatcherRegistry const* registry = target.network.getWatcherManager();
    return std::to_string(registry ? registry->watcherEndpoints().size() : 0u);
}

std::string shots(Target const& target) {
    SceneGraph::ObjectList const* list = target.world.getListOfType(SceneGraphType::Projectile);
    return std::to_string(list ? list->size() : 0u);
}

// Only scene objects in the player list that really are Player get respawned; others are skipped.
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
         // fakeCpuMode is a reference into the main loop, so the toggle changes its flag directly.
         target.fakeCpuMode = !target.fakeCpuMode;
         return std::string();
     }},
    {"reset all", "ra", &resetAll},
};

}  // namespace

void Buffer::appendLocked(std::string&& line) {
    // When full, the line is dropped, and only the first drop prints. pop resets reportedFull once
    // it finds the buffer empty, so each flood prints once.
    if (lines.size() >= MaxWaitingLines) {
        if (!reportedFull) {
            DebugPrint("Console buffer full (%zu lines waiting), dropping input\n", lines.size());
            reportedFull = true;
        }
        return;
    }
    lines.push_back(std::move(line));
}

void Buffer::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    appendLocked(std::move(line));
}

void Buffer::pushLines(std::vector<std::string>& arrived) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& line : arrived) appendLocked(std::move(line));
    // The strings were moved out, so the vector is emptied for the reader to refill.
    arrived.clear();
}

bool Buffer::pop(std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lines.empty()) {
        reportedFull = false;
        return false;
    }
    // Lines are taken from the back, newest first. For example, after "a" and then "b" are pushed,
    // pop yields "b" and then "a".
    line = std::move(lines.back());
    lines.pop_back();
    return true;
}

std::size_t Buffer::waiting() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
}

void InputServer::operator()() const { readLines(STDIN_FILENO, *buffer); }

void InputServer::readLines(int fd, Buffer& buffer) {
    std::string partial;
    bool cutting = false;  // dropping the tail of an over-long line
    std::vector<std::string> complete;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An inherited non-blocking descriptor: wait instead of spinning.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        // Zero (end of input) or any other read error stops the console; the server keeps running.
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
        // All lines completed within this chunk are queued under a single lock.
        if (!complete.empty()) buffer.pushLines(complete);
    }
    // Input that ends without a final newline still queues its last line.
    if (!partial.empty()) buffer.push(std::move(partial));
    DebugPrint("Console input ended\n");
}

std::string execute(std::string const& line, Target const& target) {
    for (auto const& command : commands) {
        // The whole line must match exactly, with no trimming, so "players " with a trailing space
        // gives "unknown command".
        if (line == command.name || line == command.shortName) return command.run(target);
    }
    return "unknown command";
}

}  // namespace ServerConsole
