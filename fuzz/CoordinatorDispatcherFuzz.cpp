// The coordinator's dispatcher under any sequence of messages from any kind of
// peer (logged-in servers, impostors, strangers), with the once-a-second
// checks (world to server 0, silent servers) after each input.
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Coordinator/CoordinatorMainLoop.h"
#include "Coordinator/CoordinatorRegionHandler.h"
#include "Coordinator/Network/CoordinatorNetwork.h"
#include "fuzz/DispatcherFuzz.h"

#include <cstdio>

namespace {

struct CoordinatorWorld {
    CoordinatorWorld() {
        std::freopen("/dev/null", "w", stdout);  // the handlers' diagnostics
        Timer::setClockSource(&dispatcherfuzz::readFakeNow);
        Timer::sync_clock(0);
        regions = CoordinatorRegionHandler::getInstance();
        regions->splitLogFile = "/dev/null";
        CoordinatorNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, *regions);
        deadPort = std::to_string(testsupport::freePort());
    }
    boost::asio::io_context io;
    CoordinatorRegionHandler* regions;
    Network network;
    std::string deadPort;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static CoordinatorWorld* world = new CoordinatorWorld();
    Network& network = world->network;
    CoordinatorRegionHandler& regions = *world->regions;
    {
        dispatcherfuzz::Peers peers(world->io);
        bool createdInitial = false;
        // Two halves with the once-a-second checks between, so the world is
        // handed out and later messages find a map to change.
        const size_t half = size / 2;
        dispatcherfuzz::feed(data, half, network, peers, 0, world->deadPort);
        dispatcherfuzz::fakeNow() += 2500;
        CoordinatorProgram::checkServersOn(regions, network.getSender(), createdInitial);
        dispatcherfuzz::feed(data + half, size - half, network, peers, 0, world->deadPort);
        dispatcherfuzz::fakeNow() += 6000;
        regions.dropSilentServers(dispatcherfuzz::fakeNow(), 5000);
        network.getSender()->sendMessages();
        world->io.poll();

        for (ControllingServer& server : regions.servers) network.wantToDeleteEndpoint(&server);
        regions.clearPool();
    }
    world->io.poll();
    return 0;
}
