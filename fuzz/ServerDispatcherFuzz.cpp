// The game server's dispatcher under any sequence of messages from any kind of
// peer (coordinator, neighbouring servers, clients, watchers, strangers), with
// the tick's flush, watcher conversion and removals after each input.
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/ServerNetwork.h"
#include "fuzz/DispatcherFuzz.h"

namespace {

struct ServerWorld : dispatcherfuzz::Harness {
    ServerWorld() {
        SceneObjectFactory::getInstance()->init(1);
        RegionHandler::setProgramHandler(&regions);
        regions.myself = regions.AddServerToPool(1);
        network.setNodeId(1);
        ServerNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, regions,
                            *SceneGraph::getInstance());
        makePeers();
    }
    ServerRegionHandler regions;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ServerWorld* world = new ServerWorld();
    Network& network = world->network;
    ServerRegionHandler& regions = world->regions;
    regions.myself->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000), 1);
    // Peer 0 is the coordinator's connection; the others are whoever they
    // claim to be.
    network.getCoordinatorEndpoint()->setTcpSocket(world->peers->sockets[0]);
    dispatcherfuzz::feed(data, size, *world, 0x20000);
    dispatcherfuzz::fakeNow() += 1500;

    auto* watchers = static_cast<WatcherManager*>(network.getWatcherManager());
    world->flush();
    watchers->convertPlayersToWatchers();
    SceneGraph::getInstance()->applyRemoveList();
    world->io.poll();

    // Back to the start: nothing of this input is left for the next one.
    network.getCoordinatorEndpoint()->resetEndpoint(CommEndpointTypes::Coordinator);
    while (watchers->numberOfWatchers() > 0) watchers->removeWatcher(watchers->watcherEndpoints().front());
    network.getDispatcher()->playersWithoutClient.clear();
    SceneGraph::getInstance()->reset();
    for (ControllingServer& server : regions.servers) network.wantToDeleteEndpoint(&server);
    regions.myself = nullptr;
    regions.clearPool();
    regions.myself = regions.AddServerToPool(1);
    world->endInput();
    return 0;
}
