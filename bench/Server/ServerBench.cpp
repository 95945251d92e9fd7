// The game server's once-a-second load figures and its handling of a region
// update from the coordinator.
#include "Common/Network/LoginTypes.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerNetwork.h"
#include "tests/Support/CaptureStdout.h"
#include "tests/Support/FreePort.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <random>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The id this server joins the pool with. In worldMap, region 1 is hosted by this id and every
// other region by its own index, which is at most 64 when side is 4, so every other server has a
// lower id.
constexpr unsigned int OwnId = 100;

// Diagnostics go nowhere while it lives (the handlers log every region).
class Silence {
public:
    // Flushing first sends text that is already buffered to the real stdout. The constructor then
    // keeps a duplicate of descriptor 1, points 1 at /dev/null, and closes the extra descriptor,
    // because 1 now refers to the same file.
    Silence() {
        std::fflush(stdout);
        saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    // Flushing before restoring sends text written while silenced to /dev/null instead of letting
    // it appear afterwards. The saved duplicate is put back on 1 and then closed.
    ~Silence() {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    // Copying is deleted because two copies would both restore and close the same saved
    // descriptor.
    Silence(Silence const&) = delete;
    Silence& operator=(Silence const&) = delete;

private:
    // Duplicate of the original descriptor 1, valid while the object lives.
    int saved;
};

// `players` players spread evenly over the box (-1000..1000)^3.
void populate(int players, bool projectilesToo) {
    // The reset runs under captureStdout, so anything it prints does not reach the benchmark
    // output.
    TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
    SceneObjectFactory::getInstance()->init(OwnId);
    // A fixed seed gives every run and every argument pair the same positions. rand() % 2000 -
    // 1000 gives whole numbers from -1000 to 999; for example, 1500 becomes 500.
    std::srand(7);
    auto coordinate = [] { return static_cast<float>(std::rand() % 2000) - 1000.0f; };
    for (int i = 0; i < players; ++i) {
        const Vector3 at(coordinate(), coordinate(), coordinate());
        SceneObjectFactory::getInstance()->createAndAttachPlayer(*SceneGraph::getInstance(), "p", at, Quaternion(),
                                                                 100.0f, Team::Red, 0);
        // Each projectile is placed on its player's position, so the projectile variant doubles
        // the number of objects in the same cells.
        if (projectilesToo)
            SceneObjectFactory::getInstance()->createAndAttachProjectile(*SceneGraph::getInstance(), at, Quaternion(),
                                                                         Vector3(), Team::Red, 0, 0);
    }
}

void BM_PopulationOfTheSingleRegion(benchmark::State& state) {
    ServerRegionHandler regions;
    TestSupport::captureStdout([&] { regions.myself = regions.AddServerToPool(OwnId); });
    // A single region spanning the whole box, so every populated coordinate (-1000..999) falls
    // inside it.
    regions.myself->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000), 1);
    // The second argument both switches on projectile counting and makes populate create
    // projectiles, so projectiles exist only when they are counted.
    regions.countProjectilesInCells = state.range(1) != 0;
    populate(static_cast<int>(state.range(0)), regions.countProjectilesInCells);
    // Declared outside the loop, so every call is given the same two vectors.
    std::vector<unsigned int> two, three;
    for (auto _ : state) {
        regions.getPopulationForSingleRegion(two, three);
        // Passing the data pointer to DoNotOptimize keeps the call's result from being discarded.
        benchmark::DoNotOptimize(three.data());
    }
    // Items are counted per player only. In the (1000, 1) case, 1000 items are recorded per
    // iteration even though 2000 objects exist.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
}
BENCHMARK(BM_PopulationOfTheSingleRegion)->Args({100, 0})->Args({1000, 0})->Args({1000, 1});

void BM_PopulationPerRegion(benchmark::State& state) {
    ServerRegionHandler regions;
    TestSupport::captureStdout([&] { regions.myself = regions.AddServerToPool(OwnId); });
    // The world cut into 2x2x2 regions, all ours.
    unsigned int id = 1;
    // Ids are given with z varying fastest: (0,0,0) gets 1, (0,0,1) gets 2, (0,1,0) gets 3, and
    // (1,0,1) gets 6, whose min is (0,-1000,0).
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            for (int z = 0; z < 2; ++z) {
                const Vector3 min(-1000.0f + 1000.0f * x, -1000.0f + 1000.0f * y, -1000.0f + 1000.0f * z);
                regions.myself->AddRegion(min, min + Vector3(1000, 1000, 1000), id++);
            }
    populate(static_cast<int>(state.range(0)), false);
    // The map lives outside the loop, so each call receives the map as the previous call left it.
    std::map<unsigned int, unsigned int> perRegion;
    for (auto _ : state) {
        regions.getPopulationForExistingRegions(perRegion);
        benchmark::DoNotOptimize(perRegion.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
}
BENCHMARK(BM_PopulationPerRegion)->Arg(100)->Arg(1000);

// A map of `side`^3 regions over `side`^3 servers, each region linked to its
// face neighbours; this server (the highest id) is told about all of them.
Veltra::RegionUpdate worldMap(int side) {
    Veltra::RegionUpdate update;
    // Cell edge length: 2000 / 2 = 1000 for side 2, and 2000 / 4 = 500 for side 4.
    const float cell = 2000.0f / static_cast<float>(side);
    // Maps a grid position to an id from 1 to side³. For side 4, (1,2,3) gives 1 + 1 + 8 + 48 =
    // 58.
    auto index = [side](int x, int y, int z) { return static_cast<unsigned int>(1 + x + side * y + side * side * z); };
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const unsigned int id = index(x, y, z);
                Veltra::NeighbourHost* host = update.add_hosts();
                // The first cell is this server's; every other cell gets a server whose id equals
                // the region id.
                host->set_serverid(id == 1 ? OwnId : id);
                host->set_host("127.0.0.1");
                host->set_port("1");
                Veltra::Region* region = update.add_regions();
                region->set_regionid(id);
                region->set_hostid(id == 1 ? OwnId : id);
                const Vector3 min(-1000.0f + cell * x, -1000.0f + cell * y, -1000.0f + cell * z);
                ProtobufConversion::toPosition(min, region->mutable_min());
                ProtobufConversion::toPosition(min + Vector3(cell, cell, cell), region->mutable_max());
                // Only the +x, +y and +z neighbours are listed, so each shared face appears once,
                // on the region with the lower coordinate.
                if (x + 1 < side) region->add_neighbourids(index(x + 1, y, z));
                if (y + 1 < side) region->add_neighbourids(index(x, y + 1, z));
                if (z + 1 < side) region->add_neighbourids(index(x, y, z + 1));
            }
    return update;
}

void BM_RegionUpdate(benchmark::State& state) {
    boost::asio::io_context io;
    ServerRegionHandler regions;
    // Makes this handler the program-wide one for the duration of the benchmark.
    RegionHandler::setProgramHandler(&regions);
    Network network;
    TestSupport::captureStdout([&] {
        regions.myself = regions.AddServerToPool(OwnId);
        network.setNodeId(OwnId);
        ServerNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, regions,
                            *SceneGraph::getInstance());
    });
    // The cast holds only if the network's dispatcher is a ServerMessageDispatcher, whose
    // dispatchRegionUpdate is called below.
    auto& dispatcher = static_cast<ServerMessageDispatcher&>(*network.getDispatcher());
    // Built once, outside the timed loop, so only dispatching is measured.
    const Veltra::RegionUpdate update = worldMap(static_cast<int>(state.range(0)));
    {
        // The silence covers the timed loop only, so the setup output above is captured rather
        // than discarded.
        Silence quiet;
        // Every server listed has a lower id: nobody is connected to.
        for (auto _ : state) dispatcher.dispatchRegionUpdate(network.getCoordinatorEndpoint(), &update);
    }
    // Counted per region: 8 for side 2 and 64 for side 4.
    state.SetItemsProcessed(state.iterations() * update.regions_size());
}
BENCHMARK(BM_RegionUpdate)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// The server's first step for every datagram: finding the player it comes
// from. `range(0)` players log in over real TCP connections from 127.0.0.1
// (so only the qport tells them apart), then 100 000 ClientUpdate datagrams
// from them, in random order, are dispatched.
void BM_DispatchClientDatagrams(benchmark::State& state) {
    using boost::asio::ip::tcp;
    using boost::asio::ip::udp;
    const int players = static_cast<int>(state.range(0));
    // A fixed number of datagrams per iteration, independent of the player count.
    constexpr int Datagrams = 100000;

    boost::asio::io_context io;
    ServerRegionHandler regions;
    RegionHandler::setProgramHandler(&regions);
    Network network;
    std::vector<std::shared_ptr<tcp::socket>> clientSides;
    std::vector<Player*> logged;
    {
        Silence quiet;
        SceneGraph::getInstance()->reset();
        regions.myself = regions.AddServerToPool(OwnId);
        regions.myself->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000), 1);
        network.setNodeId(OwnId);
        SceneObjectFactory::getInstance()->init(OwnId);
        ServerNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, regions,
                            *SceneGraph::getInstance());

        // Port 0 lets the system choose a free port; connect uses acceptor.local_endpoint() to
        // reach it.
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        auto& dispatcher = *network.getDispatcher();
        Veltra::Login login;
        login.set_logintype(LoginType::NewUser);
        login.set_name("p");
        for (int i = 0; i < players; ++i) {
            auto client = std::make_shared<tcp::socket>(io);
            // The blocking connect completes through the listen backlog, so the accept that
            // follows finds it waiting.
            client->connect(acceptor.local_endpoint());
            auto accepted = std::make_shared<tcp::socket>(io);
            acceptor.accept(*accepted);
            // The client ends are kept alive until the benchmark returns, so the accepted
            // connections stay open.
            clientSides.push_back(client);
            // The stack endpoint only carries the accepted socket into newUserLogin, and its
            // socket is reset before it leaves scope.
            CommEndpoint connection(CommEndpointTypes::Unknown);
            connection.setTcpSocket(accepted);
            dispatcher.newUserLogin(&connection, &login);
            connection.setTcpSocket(nullptr);
        }
        // Collects the players from the scene's player list, so logged follows the scene's order.
        for (Transform* object : *SceneGraph::getInstance()->getListOfType(SceneGraphType::Player)) {
            auto* player = static_cast<Player*>(object);
            logged.push_back(player);
            // What the logins queued is not what is measured.
            network.getSender()->wantToDeleteEndpoint(player);
        }
    }

    // A fixed seed makes every run dispatch the same sequence of senders.
    std::mt19937 random(11);
    std::vector<NetworkEventPtr> events;
    events.reserve(Datagrams);
    for (int i = 0; i < Datagrams; ++i) {
        // Requires at least one logged player, because the modulo is taken by logged.size().
        Player const* from = logged[random() % logged.size()];
        auto event = std::make_shared<NetworkEvent>();
        event->eventType = EventTypes::Message;
        event->messageType = MessageTypes::ClientUpdate;
        auto update = std::make_unique<Veltra::ClientUpdate>();
        // The orientation (w=1, x=y=z=0) is the identity rotation.
        update->mutable_orientation()->set_w(1.0f);
        update->mutable_orientation()->set_x(0.0f);
        update->mutable_orientation()->set_y(0.0f);
        update->mutable_orientation()->set_z(0.0f);
        // 7 is the marker that the check after the loop looks for in every player.
        update->set_boosterson(7);
        event->message = std::move(update);
        event->qport = from->qport;
        event->setUdpEndpoint(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 40000));
        events.push_back(std::move(event));
    }

    MessageDispatcher& dispatcher = *network.getDispatcher();
    // Zeroing boosters first means a 7 after the loop can only have come from a dispatched
    // datagram.
    for (Player* player : logged) player->boosters = 0;
    for (auto _ : state) {
        // The same 100 000 events are dispatched again on every iteration.
        for (auto const& event : events) dispatcher.dispatchEvent(event);
    }
    // Every player was sent some: each must have taken its controls.
    for (Player const* player : logged)
        if (player->boosters != 7) state.SkipWithError("a datagram did not reach its player");
    // Items are datagrams: 100 000 per iteration.
    state.SetItemsProcessed(state.iterations() * Datagrams);
    {
        Silence quiet;
        SceneGraph::getInstance()->reset();
    }
    // Clears the program-wide handler, because regions is destroyed when the function returns.
    RegionHandler::setProgramHandler(nullptr);
}
BENCHMARK(BM_DispatchClientDatagrams)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
