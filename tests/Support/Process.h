#pragma once
// Whole-program test support: start one of our programs with pipes on its
// standard input and output, watch its output line by line, talk to its
// console, and make sure it is gone when the test ends.
//
// Only processes started here are ever signalled, by their own pid. The child
// also gets SIGKILL if the thread that started it dies (PR_SET_PDEATHSIG), so a
// test killed by a CTest timeout leaves no server behind: start processes from
// the test's main thread.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltra_test {

/// Full path of a program built next to the running test binary (build/bin).
inline std::string programPath(std::string const& name) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot resolve /proc/self/exe");
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

class Process {
public:
    using Clock = std::chrono::steady_clock;

    /// Output kept per process; a runaway program cannot exhaust the test's memory.
    static constexpr size_t MaxOutputBytes = 16 * 1024 * 1024;

    /// Starts `program` (a path) with `args`; standard error goes to the same
    /// pipe as standard output. Throws std::runtime_error if it cannot start.
    Process(std::string const& program, std::vector<std::string> const& args) {
        ignoreSigpipe();
        std::vector<std::string> argvStrings;
        argvStrings.push_back(program);
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStrings) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            closeAll({in[0], in[1]});
            throw std::runtime_error("pipe failed");
        }
        if (::pipe2(err, O_CLOEXEC) != 0) {
            closeAll({in[0], in[1], out[0], out[1]});
            throw std::runtime_error("pipe failed");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            closeAll({in[0], in[1], out[0], out[1], err[0], err[1]});
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Child: async-signal-safe calls only.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) childExit();
            ::signal(SIGPIPE, SIG_DFL);
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) childExit();
            ::execv(argv[0], argv.data());
            const int e = errno;
            ssize_t ignored = ::write(err[1], &e, sizeof e);
            (void)ignored;
            childExit();
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        int execErrno = 0;
        ssize_t got;
        do {
            got = ::read(err[0], &execErrno, sizeof execErrno);
        } while (got < 0 && errno == EINTR);
        ::close(err[0]);
        if (got > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            closeAll({stdin_, stdout_});
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(execErrno));
        }
        reader_ = std::thread([this] { readOutput(); });
    }

    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    /// Kills the process if it still runs and reaps it.
    ~Process() {
        if (!exitStatus_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (reader_.joinable()) reader_.join();  // the pipe closes when the child is gone
        if (stdout_ >= 0) ::close(stdout_);
    }

    pid_t pid() const { return pid_; }

    /// Writes to the program's standard input; false if it no longer reads.
    bool write(std::string const& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /// Ends the program's standard input.
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    /// Index of the first output line at or after `from` that matches, waiting
    /// up to `timeout`; nullopt if none came in time or the output ended.
    std::optional<size_t> waitForLine(std::regex const& pattern, std::chrono::milliseconds timeout,
                                      size_t from = 0) {
        return waitFor([&](std::string const& line) { return std::regex_search(line, pattern); }, timeout, from);
    }
    std::optional<size_t> waitForLine(std::string const& substring, std::chrono::milliseconds timeout,
                                      size_t from = 0) {
        return waitFor([&](std::string const& line) { return line.find(substring) != std::string::npos; }, timeout,
                       from);
    }

    /// Waits until the program's output has ended (it exited or closed it);
    /// false if it has not after `timeout`.
    bool waitForOutputEnd(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return ended_; });
    }

    /// Waits until the process has exited and its output has been read to the
    /// end; its exit status, or 128 + signal number if a signal ended it;
    /// nullopt if it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!reap(false)) {
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // What it wrote last may still be in the pipe: the output ends once
        // the reader has taken it all (unless a child of the program holds
        // the pipe open, then this gives up after a while).
        waitForOutputEnd(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                                  std::chrono::milliseconds(5000)));
        return exitStatus_;
    }

    /// Sends a signal to this process (no-op once it has been reaped).
    void signal(int sig) {
        if (!exitStatus_ && pid_ > 0) ::kill(pid_, sig);
    }

    /// Output lines so far (a last line without newline counts once output ended).
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t lineCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    /// All output so far, one "\n" after each line.
    std::string output() const {
        std::ostringstream all;
        for (auto const& line : lines()) all << line << "\n";
        return all.str();
    }

    /// User plus system CPU time of the running process in clock ticks
    /// (/proc/<pid>/stat); nullopt once it is gone.
    std::optional<long long> cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return std::nullopt;
        // Fields after the parenthesised name; utime and stime are fields 14 and 15.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return utime + stime;
    }

private:
    /// Ends a forked child whose exec did not happen, with status 127. Straight
    /// to the kernel: a sanitizer's _exit hook would run its end-of-process
    /// checks in the copy of this multi-threaded test (and report the test's
    /// threads as leaked, or hang on a lock another thread held at the fork).
    [[noreturn]] static void childExit() {
        ::syscall(SYS_exit_group, 127);
        ::_exit(127);
    }

    static void ignoreSigpipe() {
        static std::once_flag once;
        std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
    }

    static void closeAll(std::initializer_list<int> fds) {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    bool reap(bool block) {
        if (exitStatus_) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r != pid_) return false;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    void readOutput() {
        std::string partial;
        size_t kept = 0;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (kept >= MaxOutputBytes) break;  // keep draining so the child never blocks
                ++kept;
                if (chunk[i] == '\n') {
                    lines_.push_back(std::move(partial));
                    partial.clear();
                } else {
                    partial += chunk[i];
                }
            }
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial.empty()) lines_.push_back(std::move(partial));
        ended_ = true;
        changed_.notify_all();
    }

    template <class Match>
    std::optional<size_t> waitFor(Match match, std::chrono::milliseconds timeout, size_t from) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        size_t next = from;
        for (;;) {
            for (; next < lines_.size(); ++next)
                if (match(lines_[next])) return next;
            if (ended_) return std::nullopt;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (; next < lines_.size(); ++next)
                    if (match(lines_[next])) return next;
                return std::nullopt;
            }
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::optional<int> exitStatus_;
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace veltra_test
