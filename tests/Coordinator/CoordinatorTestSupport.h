/*
 * Each test gets a fresh CoordinatorRegionHandler driven by a single settable millisecond counter
 * instead of the real clock. The constructor sets that counter before registering readNow with
 * Timer and syncing. It then registers the handler as the program handler and only afterwards
 * installs the outlet, whose back reference needs the handler to exist. The destructor undoes this
 * in reverse order and deletes the temporary split log. Tests create servers with login or
 * initialServer, move time with advance, and then check outlet->sent, outlet->forgotten and
 * splitLog().
 */
#pragma once
// A coordinator map on a fresh CoordinatorRegionHandler with a hand-driven
// synced clock, a recording outlet in place of the protocol sender, and a
// split log in a temporary file.
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Region/ControllingServer.h"
#include "Coordinator/CoordinatorRegionHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace CoordinatorTest {

// A function-local static, so every test and the Timer clock read the same counter; readNow wraps
// it as a plain function whose address Timer::setClockSource can take.
inline int64_t& nowMs() {
    static int64_t value = 0;
    return value;
}
inline int64_t readNow() { return nowMs(); }

struct Sent {
    unsigned int target;
    Veltra::RegionUpdate update;

    // Server ids of the hosts listed in the recorded update, in message order.
    std::vector<unsigned int> hosts() const {
        std::vector<unsigned int> out;
        for (auto const& h : update.hosts()) out.push_back(h.serverid());
        return out;
    }
};

class RecordingOutlet : public RegionUpdateOutlet {
public:
    RecordingOutlet(CoordinatorRegionHandler& h) : handler(h) {}

    // Stores the target's id rather than the pointer, so a record stays readable after that server
    // leaves the pool.
    void queueRegionUpdate(ControllingServer* target, Veltra::RegionUpdate const& update) override {
        sent.push_back(Sent{target->id, update});
    }
    void forgetEndpoint(ControllingServer* server) override {
        forgotten.push_back(server->id);
        // The endpoint must still be whole when the sender is told to let go.
        stillPooledWhenForgotten = handler.getControllingServer(server->id) == server;
    }

    // Ids of every queued update's target in queue order; a server updated twice appears twice.
    std::vector<unsigned int> targets() const {
        std::vector<unsigned int> out;
        for (Sent const& s : sent) out.push_back(s.target);
        return out;
    }

    CoordinatorRegionHandler& handler;
    std::vector<Sent> sent;
    std::vector<unsigned int> forgotten;
    bool stillPooledWhenForgotten = false;
};

inline std::string captured(std::function<void()> const& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

inline bool mentions(std::string const& out, std::string const& text) { return out.find(text) != std::string::npos; }

inline std::vector<unsigned int> ids(std::list<unsigned int> const& l) { return {l.begin(), l.end()}; }

inline std::vector<unsigned int> regionIdsOf(ControllingServer const* s) {
    std::vector<unsigned int> out;
    for (Region const& r : s->regions) out.push_back(r.id);
    return out;
}

class Map : public testing::Test {
protected:
    Map() {
        // The counter is set before the clock source is installed and synced, so the handler
        // starts at 1,000,000 ms rather than at whatever the last test left.
        nowMs() = 1'000'000;
        Timer::setClockSource(&readNow);
        Timer::sync_clock(0);
        handler = std::make_unique<CoordinatorRegionHandler>();
        RegionHandler::setProgramHandler(handler.get());
        auto rec = std::make_unique<RecordingOutlet>(*handler);
        outlet = rec.get();
        handler->setRegionUpdateOutlet(std::move(rec));
        // mkstemp replaces the XXXXXX in place and creates the file; only the resulting path is
        // kept, so the descriptor is closed at once.
        char name[] = "/tmp/veltra-splitlog-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        logPath = name;
        handler->splitLogFile = logPath;
        // Reset because the counter is static and would otherwise carry region ids over from
        // earlier tests.
        ControllingServer::regionIdCounter = 1;
        General::getInstance()->averageloadedCPUBorder = 40;
    }
    ~Map() override {
        // The handler is destroyed while it is still the registered program handler, and only then
        // is the registration cleared.
        handler.reset();
        RegionHandler::setProgramHandler(nullptr);
        Timer::setClockSource(nullptr);
        std::remove(logPath.c_str());
    }

    /// Skips the 2000 ms a fresh entry (last change at time 0) must wait.
    void advance(int64_t ms) { nowMs() += ms; }

    ControllingServer* login(unsigned int id) {
        ControllingServer* s = nullptr;
        captured([&] { s = handler->AddServerToPool(id); });
        s->host = "127.0.0." + std::to_string(id + 1);
        s->port = std::to_string(21042 + id);
        return s;
    }

    /// Server `id` holding the whole world, as the coordinator's start hands it out.
    ControllingServer* initialServer(unsigned int id = 0) {
        ControllingServer* s = login(id);
        s->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000));
        s->splitHistory.push_back(-42);
        s->gridDimension = 0;
        s->inUse = true;
        return s;
    }

    // Reads the whole log file as it currently is; it is empty until the handler writes to it.
    std::string splitLog() const {
        std::ifstream in(logPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::unique_ptr<CoordinatorRegionHandler> handler;
    RecordingOutlet* outlet = nullptr;
    std::string logPath;
};

}  // namespace CoordinatorTest
