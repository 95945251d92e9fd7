// Cost of the replica manager's per-tick decision: every controlled object
// queries the region pool several times per tick (3 for a projectile, 5 for a
// player, one for a replica). Measured on a world cut into 2x2x2 regions over
// eight servers, with objects spread over this server's region.
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Network/Network.h"
#include "Common/Region/RegionHandler.h"
#include "Common/ReplicaManager/ReplicaManager.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/ServerParts.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <random>
#include <vector>

namespace {

using testsupport::ServerParts;

/// Server 0 owns the cell (-1000,-1000,-1000)..(0,0,0); servers 1..7 the rest.
struct World {
    World() {
        RegionHandler::setProgramHandler(&regions);
        for (unsigned int s = 0; s < 8; ++s) {
            ControllingServer* server = regions.AddServerToPool(s);
            const float x = (s & 1) ? 0.0f : -1000.0f, y = (s & 2) ? 0.0f : -1000.0f, z = (s & 4) ? 0.0f : -1000.0f;
            server->AddRegion(Vector3(x, y, z), Vector3(x + 1000, y + 1000, z + 1000), 100 + s);
            if (s == 0) myself = server;
        }
        network.setNodeId(0);
        network.init(static_cast<short>(testsupport::freePort()), &io, parts, *SceneGraph::getInstance());
        SceneObjectFactory::getInstance()->init(0);
        ReplicaManager::install(&context);
    }
    ~World() {
        SceneGraph::getInstance()->reset();
        ReplicaManager::install(nullptr);
    }
    boost::asio::io_context io;
    RegionHandler regions;
    ServerParts parts{&regions};
    Network network;
    ControllingServer* myself = nullptr;
    NetworkReplicaContext context{network, [this] { return myself; }};
};

void BM_ReplicaManagerTick(benchmark::State& state) {
    static World world;
    SceneGraph& scene = *SceneGraph::getInstance();
    scene.reset();
    const int count = static_cast<int>(state.range(0));
    std::mt19937 rng(7);
    // Half the objects within 150 of a border (replicas, watch links), half deep inside.
    std::uniform_real_distribution<float> nearBorder(-150.0f, -0.5f), inside(-900.0f, -200.0f);
    std::vector<NetworkObject*> objects;
    for (int i = 0; i < count; ++i) {
        auto coordinate = [&] { return (i % 2) ? nearBorder(rng) : inside(rng); };
        const Vector3 at(coordinate(), coordinate(), coordinate());
        if (i % 2)
            objects.push_back(SceneObjectFactory::getInstance()->createAndAttachPlayer(
                *SceneGraph::getInstance(), "p", at, Quaternion(), 100.0f, Team::Red, 0));
        else
            objects.push_back(SceneObjectFactory::getInstance()->createAndAttachProjectile(
                *SceneGraph::getInstance(), at, Quaternion(), Vector3(), Team::Red, 0, 0));
    }
    Sender* sender = world.network.getSender();
    for (auto _ : state) {
        ReplicaManager::ResetHasTransfered();
        for (NetworkObject* object : objects) object->getReplicaHook()->update(object, 1.0f / 30.0f);
        sender->sendMessages();  // no peer has an address: the queues are just emptied
    }
    state.SetItemsProcessed(state.iterations() * count);
    scene.reset();
}
BENCHMARK(BM_ReplicaManagerTick)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
