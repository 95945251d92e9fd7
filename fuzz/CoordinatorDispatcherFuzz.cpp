// The coordinator's dispatcher under any sequence of messages from any kind of
// peer (logged-in servers, impostors, strangers), with the once-a-second
// checks (world to server 0, silent servers) after each input.
#include "Common/Gamelogic/General.h"
#include "Common/Scene/SceneGraph.h"
#include "Coordinator/CoordinatorMainLoop.h"
#include "Coordinator/CoordinatorRegionHandler.h"
#include "Coordinator/Network/CoordinatorNetwork.h"
#include "fuzz/DispatcherFuzz.h"

namespace {

struct CoordinatorWorld : dispatcherfuzz::Harness {
    CoordinatorWorld() {
        Timer::sync_clock(0);
        regions = CoordinatorRegionHandler::getInstance();
        regions->splitLogFile = "/dev/null";
        CoordinatorNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, *regions, emptyWorld);
        makePeers();
    }
    CoordinatorRegionHandler* regions;
    SceneGraph emptyWorld;  ///< the facade's; no game object reaches the coordinator
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static CoordinatorWorld* world = new CoordinatorWorld();
    Network& network = world->network;
    CoordinatorRegionHandler& regions = *world->regions;
    bool createdInitial = false;
    // Two halves with the once-a-second checks between, so the world is
    // handed out and later messages find a map to change.
    const size_t half = size / 2;
    dispatcherfuzz::feed(data, half, *world, 0);
    dispatcherfuzz::fakeNow() += 2500;
    CoordinatorProgram::checkServersOn(regions, network.getSender(), createdInitial);
    dispatcherfuzz::feed(data + half, size - half, *world, 0);
    dispatcherfuzz::fakeNow() += 6000;
    regions.dropSilentServers(dispatcherfuzz::fakeNow(), 5000);
    world->flush();

    for (ControllingServer& server : regions.servers) network.wantToDeleteEndpoint(&server);
    regions.clearPool();
    world->endInput();
    return 0;
}
