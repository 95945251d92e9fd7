#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class General;
class Network;
class ResourceMonitor;
class SceneGraph;

/// The interactive console: a thread reads lines from standard input into a
/// buffer, and every tick drains it on the main thread, newest line first.
namespace ServerConsole {

/// Longer lines are cut to this many characters (the rest up to the newline is
/// dropped), so a line without end cannot grow memory.
constexpr std::size_t MaxLineLength = 1024;
/// Lines waiting for the tick beyond this are dropped with a diagnostic: the
/// tick drains 30 times a second, so only piped floods ever reach it.
constexpr std::size_t MaxWaitingLines = 1000;

/// The lines typed and not yet run: the console thread appends, the tick
/// takes. The only thing the two threads share; guarded by its own mutex.
class Buffer {
public:
    /// Appends a line (dropped if MaxWaitingLines are waiting).
    void push(std::string line);
    /// Appends lines under one lock, so lines that arrived together are run in the same tick.
    void pushLines(std::vector<std::string>& lines);
    /// Takes the newest waiting line; false if none waits.
    bool pop(std::string& line);
    /// Number of lines waiting.
    std::size_t waiting() const;

private:
    // Caller holds mutex.
    void appendLocked(std::string&& line);

    mutable std::mutex mutex;
    std::deque<std::string> lines;
    bool reportedFull = false;  ///< one diagnostic per flood, not per line
};

/// The console thread's body: reads standard input into `buffer` until it
/// ends. The thread shares the buffer, so it may outlive the program's object.
struct InputServer {
    std::shared_ptr<Buffer> buffer;
    void operator()() const;
    /// Reads lines from `fd` into `buffer` until end of input or a read
    /// error, then returns (the console stops; the server runs on).
    static void readLines(int fd, Buffer& buffer);
};

/// What a console line works on: the server's world, its network facade, its
/// CPU-load figure, the game-wide settings (the score) and the main loop's
/// fake-CPU switch. None owned.
struct Target {
    SceneGraph& world;
    Network& network;
    ResourceMonitor& monitor;
    General const& general;
    bool& fakeCpuMode;
};

/// Runs one console line on `target`. Returns the reply to print (without
/// newline), or an empty string for commands that print nothing. Main
/// thread only.
std::string execute(std::string const& line, Target const& target);

}  // namespace ServerConsole
