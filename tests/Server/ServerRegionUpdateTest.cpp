// The coordinator's region map as the server applies it: a real facade built
// from the server's parts, updates written by a coordinator peer on the
// server's coordinator connection.
#include "tests/Server/ServerNetTestSupport.h"

#include <algorithm>
#include <list>

namespace {

using namespace servernet;

struct Box {
    unsigned int id;
    unsigned int host;
    Vector3 min, max;
    std::vector<unsigned int> neighbours;
};

Veltra::RegionUpdate update(std::vector<std::pair<unsigned int, std::string>> const& hosts,
                            std::vector<Box> const& boxes) {
    Veltra::RegionUpdate message;
    for (auto const& [id, port] : hosts) {
        Veltra::NeighbourHost* host = message.add_hosts();
        host->set_serverid(id);
        host->set_host("127.0.0.1");
        host->set_port(port);
    }
    for (Box const& box : boxes) {
        Veltra::Region* region = message.add_regions();
        region->set_regionid(box.id);
        region->set_hostid(box.host);
        ProtobufConversion::toPosition(box.min, region->mutable_min());
        ProtobufConversion::toPosition(box.max, region->mutable_max());
        for (unsigned int n : box.neighbours) region->add_neighbourids(n);
    }
    return message;
}

std::list<unsigned int> ids(std::list<Region*> const& found) {
    std::list<unsigned int> out;
    for (Region* r : found) out.push_back(r->id);
    return out;
}

class ServerRegionUpdateTest : public ServerNet {
protected:
    void SetUp() override {
        ServerNet::SetUp();
        // Stands for server 2's game port: the server must connect here.
        neighbourListener.open(tcp::v4());
        neighbourListener.bind(tcp::endpoint(loopback(), testsupport::freePort()));
        neighbourListener.listen();
        neighbourPort = std::to_string(neighbourListener.local_endpoint().port());
    }

    std::string apply(Veltra::RegionUpdate const& message) {
        coordinator->send(message);
        return pumpUntilLine("Got region update");
    }

    // A: own (-300..0), B: own (-300..0 in x, above A in y), C: server 2 (0..300).
    std::vector<Box> threeBoxes() {
        return {
            {10, OwnId, Vector3(-300, -100, -100), Vector3(0, 100, 100), {30}},
            {20, OwnId, Vector3(-300, 100, -100), Vector3(0, 300, 100), {10}},
            {30, 2, Vector3(0, -100, -100), Vector3(300, 100, 100), {}},
        };
    }

    tcp::acceptor neighbourListener{peerIo};
    std::string neighbourPort;
};

TEST_F(ServerRegionUpdateTest, ListedServersGetExactlyTheBoxesAndLinksOfTheMessage) {
    const std::string out = apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    ASSERT_NE(std::string::npos, out.find("Adding region 30")) << out;

    EXPECT_EQ(2u, regions.regionsControlled());
    ControllingServer* two = regions.getControllingServer(2);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ("127.0.0.1", two->host);
    EXPECT_EQ(neighbourPort, two->port);
    ASSERT_NE(nullptr, regions.getRegion(30));
    EXPECT_EQ(two, regions.getRegion(30)->owner);

    // Links are made on both sides, whichever side lists them.
    EXPECT_EQ((std::list<unsigned int>{30, 20}), regions.getRegion(10)->neighbours);
    EXPECT_EQ((std::list<unsigned int>{10}), regions.getRegion(30)->neighbours);
    EXPECT_EQ((std::list<unsigned int>{10}), regions.getRegion(20)->neighbours);

    // A point on the face A and C share belongs to A alone (min < p <= max).
    EXPECT_EQ((std::list<unsigned int>{10}), ids(regions.getRegionsPointIsIn(Vector3(0, 0, 0), 0.0f)));
    EXPECT_EQ((std::list<unsigned int>{30}), ids(regions.getRegionsPointIsIn(Vector3(0.01f, 0, 0), 0.0f)));

    // A second update for the same listed servers replaces their boxes and
    // links: B is gone, and A and C no longer name each other.
    std::vector<Box> moved = threeBoxes();
    moved.erase(moved.begin() + 1);
    moved[0].max = Vector3(50, 100, 100);
    moved[0].neighbours.clear();
    moved[1].min = Vector3(50, -100, -100);
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, moved));
    EXPECT_EQ(1u, regions.regionsControlled());
    EXPECT_EQ(nullptr, regions.getRegion(20));
    EXPECT_TRUE(regions.getRegion(10)->neighbours.empty());
    EXPECT_TRUE(regions.getRegion(30)->neighbours.empty());
    EXPECT_EQ(Vector3(50, 100, 100).x, regions.getRegion(10)->max.x);
    EXPECT_EQ((std::list<unsigned int>{10}), ids(regions.getRegionsPointIsIn(Vector3(25, 0, 0), 0.0f)));
}

TEST_F(ServerRegionUpdateTest, TheLowerIdConnectsToTheNamedServerOnceWhileTheLinkLasts) {
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    auto accepted = testsupport::acceptWithin(neighbourListener, peerIo);
    ASSERT_TRUE(accepted) << "server 1 connects to server 2";
    WireLink neighbour(accepted);
    // The connect ends on the I/O thread; a later tick logs in.
    pumpUntilLine("Connected to server 2");
    auto login = neighbour.next(MessageTypes::Login);
    ASSERT_TRUE(login);
    EXPECT_EQ(2u, as<Veltra::Login>(login).logintype());
    EXPECT_EQ(OwnId, as<Veltra::Login>(login).serverid());

    // Neither the next update nor the once-a-second check opens a second link
    // while the first lasts.
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    quietly([&] { regions.testConnectionToNeighbours(); });
    EXPECT_FALSE(testsupport::acceptWithin(neighbourListener, peerIo, std::chrono::milliseconds(0)));

    // Once the link closes, the next check opens it again and logs in anew.
    neighbour.socket->close();
    pumpUntilLine("Server closed connection.\n");
    quietly([&] {
        regions.testConnectionToNeighbours();
        network.getSender()->sendMessages();
    });
    auto again = testsupport::acceptWithin(neighbourListener, peerIo);
    ASSERT_TRUE(again);
    WireLink reconnected(again);
    pumpUntilLine("Connected to server 2");
    EXPECT_TRUE(reconnected.next(MessageTypes::Login));
}

TEST_F(ServerRegionUpdateTest, AServerThatCannotBeReachedIsTriedAgainWithBackOffNotEveryCheck) {
    int64_t now = 1000000;
    regions.clock = [&now] { return now; };
    const std::string closed = std::to_string(testsupport::freePort());
    std::string out = apply(update({{OwnId, "1"}, {2, closed}}, threeBoxes()));
    out += pumpUntilLine("Connection to server 127.0.0.1:" + closed + " failed");
    EXPECT_NE(std::string::npos, out.find("next try in 1000 ms")) << out;
    // Checks within the back-off start nothing; the first one after it does,
    // and a second failure doubles the wait.
    quietly([&] { regions.testConnectionToNeighbours(); });
    EXPECT_EQ(0u, network.connectsPending());
    now += 1000;
    quietly([&] { regions.testConnectionToNeighbours(); });
    EXPECT_EQ(1u, network.connectsPending());
    out = pumpUntilLine("failed");
    EXPECT_NE(std::string::npos, out.find("next try in 2000 ms")) << out;
    // A new address for the server is tried at once.
    now += 1;
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    EXPECT_TRUE(testsupport::acceptWithin(neighbourListener, peerIo));
    out = pumpUntilLine("Connected to server 2");
    EXPECT_EQ(0u, regions.backoffOf(2).failureCount()) << out;
    regions.clock = nullptr;
}

TEST_F(ServerRegionUpdateTest, UnlistedServersLoseTheirRegionsButStayInThePool) {
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    std::vector<Box> ownOnly = threeBoxes();
    ownOnly.pop_back();
    const std::string out = apply(update({{OwnId, "1"}}, ownOnly));
    EXPECT_NE(std::string::npos, out.find("Removing server 2\n")) << out;
    ControllingServer* two = regions.getControllingServer(2);
    ASSERT_NE(nullptr, two) << "the pool entry stays";
    EXPECT_TRUE(two->regions.empty());
    EXPECT_EQ(nullptr, regions.getRegion(30));
    EXPECT_EQ((std::list<unsigned int>{20}), regions.getRegion(10)->neighbours);
}

TEST_F(ServerRegionUpdateTest, OwnEntryIsNeverRemovedAndKeepsTheRegionsStillListed) {
    apply(update({{OwnId, "1"}, {2, neighbourPort}}, threeBoxes()));
    // This server is left out of hosts; only region A of its two is listed.
    std::vector<Box> boxes = threeBoxes();
    boxes.erase(boxes.begin() + 1);
    const std::string out = apply(update({{2, neighbourPort}}, boxes));
    EXPECT_NE(std::string::npos, out.find("Trying to remove our selfs.. NOT GOOD!!!!!\n")) << out;
    ASSERT_EQ(regions.myself, regions.getControllingServer(OwnId));
    EXPECT_EQ(1u, regions.regionsControlled());
    ASSERT_NE(nullptr, regions.getRegion(10));
    EXPECT_EQ(regions.myself, regions.getRegion(10)->owner);
    EXPECT_NE(std::string::npos, out.find("Updating region 10")) << out;
    EXPECT_NE(std::string::npos, out.find("Removing region 20\n")) << out;
}

TEST_F(ServerRegionUpdateTest, RegionsOfUnknownServersAreSkipped) {
    std::vector<Box> boxes = threeBoxes();
    boxes.push_back({40, 7, Vector3(0, 100, -100), Vector3(300, 300, 100), {}});
    const std::string out = apply(update({{OwnId, "1"}, {2, neighbourPort}}, boxes));
    EXPECT_NE(std::string::npos, out.find("Error has not found server to add\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Region 40 not found\n")) << out;
    EXPECT_EQ(nullptr, regions.getRegion(40));
    EXPECT_EQ(nullptr, regions.getControllingServer(7));
    EXPECT_NE(nullptr, regions.getRegion(30));
}

TEST_F(ServerRegionUpdateTest, OnlyTheCoordinatorConnectionMayChangeTheMap) {
    auto client = connectPeer();
    client->send(update({{OwnId, "1"}}, {{10, OwnId, Vector3(-1, -1, -1), Vector3(1, 1, 1), {}}}));
    const std::string out = pumpUntilLine("Ignoring region update");
    EXPECT_NE(std::string::npos, out.find("not the coordinator")) << out;
    EXPECT_EQ(0u, regions.regionsControlled());
}

}  // namespace
