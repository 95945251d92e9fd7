// The region map: containment, symmetric neighbour links, pool order and
// lookups, the alteration gate, and the RegionUpdate contents built from it.
#include "Common/Engine/Timer.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/Region.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Region/RegionUpdateBuilder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies the list into a vector so that EXPECT_EQ can compare it with a braced vector and print
// both sides when they differ.
std::vector<unsigned int> ids(std::list<unsigned int> const& l) { return {l.begin(), l.end()}; }

std::vector<unsigned int> serverIds(std::list<ControllingServer*> const& l) {
    std::vector<unsigned int> out;
    for (ControllingServer* s : l) out.push_back(s->id);
    return out;
}

std::vector<unsigned int> regionIds(std::list<Region*> const& l) {
    std::vector<unsigned int> out;
    for (Region* r : l) out.push_back(r->id);
    return out;
}

// Runs body while gtest captures stdout and returns what it printed; the tests use it both to keep
// pool messages out of the log and to check for an error message or for silence.
std::string captured(std::function<void()> const& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

bool mentions(std::string const& out, char const* text) { return out.find(text) != std::string::npos; }

// A handler installed as the program's, so Region operations resolve ids in it.
class RegionModel : public testing::Test {
protected:
    // Installs a fresh handler as the program's before each test and resets the shared region id
    // counter, so automatic region ids start at 1 in every test; the id-counter test depends on
    // this.
    RegionModel() {
        handler = std::make_unique<RegionHandler>();
        RegionHandler::setProgramHandler(handler.get());
        ControllingServer::regionIdCounter = 1;
    }
    // The handler is destroyed while it is still installed, so anything its teardown resolves
    // through the program handler still finds it; only then is the global cleared, so it does not
    // point at the freed handler.
    ~RegionModel() override {
        handler.reset();
        RegionHandler::setProgramHandler(nullptr);
    }

    // Adds server id to the pool without its "Server N added." line; for an id already in the pool
    // it returns the existing entry.
    ControllingServer* server(unsigned int id) {
        ControllingServer* s = nullptr;
        captured([&] { s = handler->AddServerToPool(id); });
        return s;
    }

    std::unique_ptr<RegionHandler> handler;
};

// Each axis is open at min and closed at max, and the margin widens both ends. With margin 1, x =
// -0.5 is inside because the lower bound moves to -1 (exclusive), x = -1 is outside, x = 11 is
// inside (upper bound 11, inclusive), and x = 11.01 is outside.
TEST(RegionContainment, StrictLowerInclusiveUpperWithMargins) {
    Region r(Vector3(0, 0, 0), Vector3(10, 10, 10), 1, nullptr);
    struct Case {
        Vector3 p;
        float margin;
        bool inside;
    } const cases[] = {
        {{0, 5, 5}, 0, false},   {{10, 5, 5}, 0, true},    {{5, 5, 5}, 0, true},   {{5, 0, 5}, 0, false},
        {{5, 5, 0}, 0, false},   {{5, 10, 10}, 0, true},   {{10.01f, 5, 5}, 0, false},
        {{-0.5f, 5, 5}, 1, true}, {{11, 5, 5}, 1, true},   {{-1, 5, 5}, 1, false}, {{11.01f, 5, 5}, 1, false},
        {{5, -1, 5}, 1, false},  {{5, 5, 11}, 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.p.toString() + " margin " + std::to_string(c.margin));
        EXPECT_EQ(r.PointIn(c.p, c.margin), c.inside);
        EXPECT_EQ(RegionHandler::pointIsInRegion(&r, c.p, c.margin), c.inside);
    }
}

// x = 10 is low's closed max and high's open min, so it belongs only to low. With margin 2, high's
// lower bound at x = 8 is exclusive, so x = 9 also falls in high.
TEST_F(RegionModel, SharedFaceBelongsToTheRegionWhoseMaxItIs) {
    ControllingServer* a = server(1);
    ControllingServer* b = server(2);
    Region* low = a->AddRegion(Vector3(0, 0, 0), Vector3(10, 10, 10));
    Region* high = b->AddRegion(Vector3(10, 0, 0), Vector3(20, 10, 10));

    EXPECT_EQ(regionIds(handler->getRegionsPointIsIn(Vector3(10, 5, 5), 0)), std::vector<unsigned int>{low->id});
    EXPECT_EQ(regionIds(handler->getRegionsPointIsIn(Vector3(9, 5, 5), 0)), std::vector<unsigned int>{low->id});
    // Pool order is newest first: b before a.
    EXPECT_EQ(regionIds(handler->getRegionsPointIsIn(Vector3(9, 5, 5), 2)),
              (std::vector<unsigned int>{high->id, low->id}));
    // x = 0 is low's open lower face, and no other region reaches it.
    EXPECT_TRUE(handler->getRegionsPointIsIn(Vector3(0, 5, 5), 0).empty()) << "lower outer face is in no region";
    EXPECT_TRUE(handler->getRegionsPointIsIn(Vector3(30, 5, 5), 0).empty());
}

// A link to itself is ignored, and a second link by pointer or by id adds nothing. Linking r1 to
// r2 also writes r2's back link, so r2 adding r1 finds it already there. The empty output shows
// that none of these calls printed an error.
TEST_F(RegionModel, NeighbourLinksAreMutualAndNeverDoubled) {
    ControllingServer* a = server(1);
    Region* r1 = a->AddRegion(Vector3(0, 0, 0), Vector3(1, 1, 1));
    Region* r2 = a->AddRegion(Vector3(1, 0, 0), Vector3(2, 1, 1));

    std::string const out = captured([&] {
        r1->AddNeighbour(r1->id);
        r1->AddNeighbour(r2);
        r1->AddNeighbour(r2->id);
        r2->AddNeighbour(r1->id);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(ids(r1->neighbours), std::vector<unsigned int>{r2->id});
    EXPECT_EQ(ids(r2->neighbours), std::vector<unsigned int>{r1->id});
    EXPECT_EQ(r1->GetFirstNeighbour(), r2);

    // Removing from one side clears both lists.
    r2->RemoveNeighbour(r1->id);
    EXPECT_TRUE(r1->neighbours.empty());
    EXPECT_TRUE(r2->neighbours.empty());
    EXPECT_EQ(r1->GetFirstNeighbour(), nullptr);
}

// An unknown id prints an error but is still kept in r1's list. GetFirstNeighbour and
// GetNeighbourList resolve ids through the handler, so they find nothing for 77.
TEST_F(RegionModel, LinkToMissingRegionStaysOneSided) {
    ControllingServer* a = server(1);
    Region* r1 = a->AddRegion(Vector3(0, 0, 0), Vector3(1, 1, 1));

    std::string out = captured([&] { r1->AddNeighbour(77u); });
    EXPECT_TRUE(mentions(out, "Error adding neighbour which does not exists\n")) << out;
    EXPECT_EQ(ids(r1->neighbours), std::vector<unsigned int>{77u});
    EXPECT_EQ(r1->GetFirstNeighbour(), nullptr);
    EXPECT_TRUE(r1->GetNeighbourList().empty());

    // A region arriving later under that id does not get the back link.
    Region* late = a->AddRegion(Vector3(1, 0, 0), Vector3(2, 1, 1), 77u);
    // Only AddNeighbour writes a back link; creating a region with a pending id does not look for
    // regions that already list it.
    EXPECT_TRUE(late->neighbours.empty());
    a->RemoveRegion(77u);

    // Removing an id that resolves to no region clears the local entry without printing an error.
    out = captured([&] { r1->RemoveNeighbour(77u); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(r1->neighbours.empty());
}

// The links form a small graph across two servers. Removing a region, or a whole server, must
// erase every link that points at the removed regions.
TEST_F(RegionModel, RemovingRegionsAndServersUnlinksEveryNeighbour) {
    ControllingServer* a = server(1);
    ControllingServer* b = server(2);
    Region* centre = a->AddRegion(Vector3(0, 0, 0), Vector3(1, 1, 1));
    Region* sameServer = a->AddRegion(Vector3(1, 0, 0), Vector3(2, 1, 1));
    Region* other1 = b->AddRegion(Vector3(-1, 0, 0), Vector3(0, 1, 1));
    Region* other2 = b->AddRegion(Vector3(0, 1, 0), Vector3(1, 2, 1));
    centre->AddNeighbour(sameServer);
    centre->AddNeighbour(other1);
    centre->AddNeighbour(other2);
    other1->AddNeighbour(other2);
    sameServer->AddNeighbour(other2);

    // The links that do not touch centre survive. other2 keeps other1 and sameServer in the order
    // they were linked.
    a->RemoveRegion(centre->id);
    EXPECT_EQ(ids(sameServer->neighbours), std::vector<unsigned int>{other2->id});
    EXPECT_EQ(ids(other1->neighbours), std::vector<unsigned int>{other2->id});
    EXPECT_EQ(ids(other2->neighbours), (std::vector<unsigned int>{other1->id, sameServer->id}));

    // The ids are read before b is removed, so the lookups below do not go through the removed
    // regions' pointers.
    unsigned int const o1 = other1->id, o2 = other2->id;
    handler->RemoveServerFromPool(b);
    EXPECT_EQ(handler->getRegion(o1), nullptr);
    EXPECT_EQ(handler->getRegion(o2), nullptr);
    EXPECT_TRUE(sameServer->neighbours.empty());
    EXPECT_EQ(handler->getControllingServer(2), nullptr);
}

// Identical boxes are accepted, because AddRegion does not check for overlap. Replacing {x, y}
// with {y, z} drops x's back link, keeps y's single back link and adds one for z.
TEST_F(RegionModel, ReplaceNeighbourListActsOnBothSides) {
    ControllingServer* a = server(1);
    Region* r = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* x = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* y = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* z = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    r->AddNeighbour(x);
    r->AddNeighbour(y);

    r->replaceNeighbourList({y->id, z->id});
    EXPECT_EQ(ids(r->neighbours), (std::vector<unsigned int>{y->id, z->id}));
    EXPECT_TRUE(x->neighbours.empty());
    EXPECT_EQ(ids(y->neighbours), std::vector<unsigned int>{r->id});
    EXPECT_EQ(ids(z->neighbours), std::vector<unsigned int>{r->id});
}

// a2 is linked to b1, c1 and a1, whose owners are 2, 3 and 1. Each new owner is pushed to the
// front, which gives 1, 3, 2. For a, region a2 gives 3, 2 once 1 (a itself) is left out, and a1
// adds only 3, which is already present. b1 is linked only to a2, so b sees server 1.
TEST_F(RegionModel, NeighbourOwnersAndNeighbourServersKeepTheirOrders) {
    ControllingServer* a = server(1);
    ControllingServer* b = server(2);
    ControllingServer* c = server(3);
    Region* a1 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* a2 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* b1 = b->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* c1 = c->AddRegion(Vector3(), Vector3(1, 1, 1));
    a2->AddNeighbour(b1);
    a2->AddNeighbour(c1);
    a2->AddNeighbour(a1);
    a1->AddNeighbour(c1);

    // Each newly found owner goes to the front; our own owner may appear.
    EXPECT_EQ(serverIds(a2->GetNeighboursParents()), (std::vector<unsigned int>{1, 3, 2}));
    // a's regions newest first: a2 then a1; owners in each parents list order, self excluded.
    EXPECT_EQ(serverIds(a->GetNeighbourServers()), (std::vector<unsigned int>{3, 2}));
    EXPECT_EQ(serverIds(b->GetNeighbourServers()), std::vector<unsigned int>{1});
}

TEST_F(RegionModel, PoolIsNewestFirstWithStableEntries) {
    // Only the first add of an id prints a line. A duplicate add returns the same entry and prints
    // nothing.
    std::string out = captured([&] { handler->AddServerToPool(4); });
    EXPECT_TRUE(mentions(out, "Server 4 added.\n")) << out;
    ControllingServer* four = handler->getControllingServer(4);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->type, CommEndpointTypes::Server);
    EXPECT_FALSE(four->inUse);

    ControllingServer* again = nullptr;
    out = captured([&] { again = handler->AddServerToPool(4); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(again, four);

    // Each new server goes to the front of the pool, so adding 9 and then 2 after 4 gives 2, 9, 4.
    server(9);
    server(2);
    std::vector<unsigned int> order;
    for (ControllingServer& s : handler->servers) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<unsigned int>{2, 9, 4}));
    EXPECT_EQ(handler->getControllingServer(4), four) << "entries must not move";

    // Removing the middle entry must not disturb the address of the remaining ones.
    handler->RemoveServerFromPool(handler->getControllingServer(9));
    EXPECT_EQ(handler->getControllingServer(4), four);
    EXPECT_EQ(handler->servers.size(), 2u);
}

// Automatic ids are shared by all servers. An explicit id (50) is used as given and does not
// advance the counter, so the next automatic id is 4. Each server's regions are kept newest first.
TEST_F(RegionModel, RegionIdsComeFromOneCounterAndRegionsAreNewestFirst) {
    ControllingServer* a = server(1);
    ControllingServer* b = server(2);
    EXPECT_EQ(a->AddRegion(Vector3(), Vector3(1, 1, 1))->id, 1u);
    EXPECT_EQ(b->AddRegion(Vector3(), Vector3(1, 1, 1))->id, 2u);
    EXPECT_EQ(a->AddRegion(Vector3(), Vector3(1, 1, 1))->id, 3u);
    EXPECT_EQ(a->AddRegion(Vector3(), Vector3(1, 1, 1), 50)->id, 50u);
    EXPECT_EQ(a->AddRegion(Vector3(), Vector3(1, 1, 1))->id, 4u);

    std::vector<unsigned int> order;
    for (Region& r : a->regions) order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<unsigned int>{4, 50, 3, 1}));
    // Pool order (b newest) then region order.
    EXPECT_EQ(handler->getRegion(2)->owner, b);
    EXPECT_EQ(handler->getRegion(3)->owner, a);
    EXPECT_EQ(handler->getRegion(99), nullptr);
}

// A copy keeps the owner and the neighbour ids. When it is destroyed, it must not remove the
// original's links from r2.
TEST_F(RegionModel, CopiesAreDetachedSnapshots) {
    ControllingServer* a = server(1);
    Region* r1 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* r2 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    r1->AddNeighbour(r2);
    {
        Region copy(*r1);
        EXPECT_EQ(copy.owner, a);
        EXPECT_EQ(ids(copy.neighbours), std::vector<unsigned int>{r2->id});
    }
    EXPECT_EQ(ids(r2->neighbours), std::vector<unsigned int>{r1->id}) << "a copy going away unlinked the map";
}

// resetIsUpdated clears the flags of servers and regions, so both servers count as not updated.
// After r2 and a are marked again, only r1 among a's regions and only server 2 in the pool are
// left over.
TEST_F(RegionModel, UpdateMarksSelectWhatIsLeftOver) {
    ControllingServer* a = server(1);
    ControllingServer* b = server(2);
    Region* r1 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    Region* r2 = a->AddRegion(Vector3(), Vector3(1, 1, 1));
    a->isUpdated = true;
    r1->isUpdated = true;
    b->isUpdated = true;
    handler->resetIsUpdated();
    EXPECT_EQ(handler->getNotUpdatedServers().size(), 2u);
    r2->isUpdated = true;
    a->isUpdated = true;
    EXPECT_EQ(regionIds(a->regionsNotUpdated()), std::vector<unsigned int>{r1->id});
    EXPECT_EQ(serverIds(handler->getNotUpdatedServers()), std::vector<unsigned int>{2});
}

// The clock tests drive the synced time by hand.
int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

TEST_F(RegionModel, MayAlterRegionsOpensTwoSecondsAfterTheLastChange) {
    Timer::setClockSource(&fakeClock);
    fakeNow = 1'000'000;
    Timer::sync_clock(0);
    ControllingServer* a = server(1);

    // Altering opens once 2000 ms have passed since lastAltered, counted in unsigned 32-bit time.
    // For 0xFFFFFC18 (2^32 - 1000), the sum with 2000 wraps to 1000, so synced 999 is still closed
    // and 1000 opens. 0xFFFFFE00 is only 488 ms later, so it is closed.
    struct Case {
        unsigned int lastAltered;
        unsigned int syncedNow;
        bool mayAlter;
    } const cases[] = {
        {0, 0, false},           {0, 1999, false},         {0, 2000, true},
        {5000, 5000, false},     {5000, 6999, false},      {5000, 7000, true},   {5000, 90000, true},
        // Near the end of the 32-bit range the sum lastAltered + 2000 wraps.
        {0xFFFFFC18u, 0xFFFFFE00u, false},                 {0xFFFFFC18u, 999u, false},
        {0xFFFFFC18u, 1000u, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.lastAltered) + " at " + std::to_string(c.syncedNow));
        a->lastAltered = c.lastAltered;
        fakeNow = 1'000'000 + static_cast<int64_t>(c.syncedNow);
        ASSERT_EQ(Timer::getCurSyncedTime(), c.syncedNow);
        EXPECT_EQ(a->MayAlterRegions(), c.mayAlter);
    }
    // Restores the real clock so that later tests do not read fakeNow.
    Timer::setClockSource(nullptr);
}

TEST_F(RegionModel, ServersAreFoundByTheirConnection) {
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io);
    unsigned short port = 0;
    // Tries loopback ports from 23117 in steps of 97 until a bind succeeds. After a failed bind,
    // the acceptor is closed so that the next attempt can open it again.
    for (unsigned short p = 23117; p < 32767 && port == 0; p += 97) {
        boost::system::error_code ec;
        acceptor.open(tcp::v4(), ec);
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), p), ec);
        if (!ec) {
            acceptor.listen();
            port = p;
        } else {
            acceptor.close();
        }
    }
    ASSERT_NE(port, 0);
    // A real connection is made so that accepted is a live socket to attach to a server and then
    // look up by pointer.
    auto client = std::make_shared<tcp::socket>(io);
    client->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    auto accepted = std::make_shared<tcp::socket>(io);
    acceptor.accept(*accepted);

    // Both servers share qport 7, but only linked has a TCP socket, so any match has to come
    // through that socket.
    ControllingServer* noSocket = server(1);
    noSocket->qport = 7;
    ControllingServer* linked = server(2);
    linked->qport = 7;
    linked->setTcpSocket(accepted);

    EXPECT_EQ(handler->getServer(accepted), linked);
    // The lookup compares socket objects, so the client end of the same connection does not match.
    EXPECT_EQ(handler->getServer(client), nullptr);
    EXPECT_EQ(handler->getServer(static_cast<tcp::socket const*>(nullptr)), nullptr);

    // The sender's UDP port differs from its TCP port: only the address counts.
    boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), 9);
    EXPECT_EQ(handler->getServer(&from, 7), linked);
    // Same address but another qport (8) does not match, and a different address with the right
    // qport does not match either.
    EXPECT_EQ(handler->getServer(&from, 8), nullptr);
    boost::asio::ip::udp::endpoint elsewhere(boost::asio::ip::make_address_v4("10.1.2.3"), 9);
    EXPECT_EQ(handler->getServer(&elsewhere, 7), nullptr);

    // resetEndpoint drops the TCP link that the UDP lookup takes the address from.
    linked->resetEndpoint(CommEndpointTypes::Server);
    EXPECT_EQ(handler->getServer(&from, 7), nullptr) << "a server without a TCP link never matches";
    EXPECT_EQ(handler->getServer(nullptr, 7), nullptr);
}

TEST_F(RegionModel, RegionUpdateListsTargetNeighboursThenOtherSide) {
    // Row of servers along x: 1 | 2 | 3 | 4, each one region, linked in a chain.
    ControllingServer* s[5] = {};
    Region* r[5] = {};
    for (unsigned int i = 1; i <= 4; ++i) {
        s[i] = server(i);
        s[i]->host = "10.0.0." + std::to_string(i);
        s[i]->port = std::to_string(21040 + i);
        r[i] = s[i]->AddRegion(Vector3(i * 10.0f, 0, 0), Vector3(i * 10.0f + 10, 10, 10));
    }
    r[1]->AddNeighbour(r[2]);
    r[2]->AddNeighbour(r[3]);
    r[3]->AddNeighbour(r[4]);
    Region* extra = s[2]->AddRegion(Vector3(20, 10, 0), Vector3(30, 20, 10));
    extra->AddNeighbour(r[2]);

    // build takes a source server and a target server. The hosts list starts with the source, then
    // the target, then the owners of their regions' neighbours that are not yet listed.
    Veltra::RegionUpdate u = RegionUpdateBuilder::build(s[2], s[3]);
    std::vector<unsigned int> hosts;
    for (auto const& h : u.hosts()) hosts.push_back(h.serverid());
    // 2's neighbours are 3 then 1 (GetNeighboursParents puts the newest owner first);
    // 3 is already listed; of 3's neighbours only 4 is new.
    EXPECT_EQ(hosts, (std::vector<unsigned int>{2, 3, 1, 4}));
    EXPECT_EQ(u.hosts(0).host(), "10.0.0.2");
    EXPECT_EQ(u.hosts(0).port(), "21042");

    std::vector<unsigned int> regionOrder, hostOfRegion;
    for (auto const& reg : u.regions()) {
        regionOrder.push_back(reg.regionid());
        hostOfRegion.push_back(reg.hostid());
    }
    // Regions follow the host order, and each host's regions are listed newest first: extra before
    // r[2] for server 2, then r[3], r[1] and r[4].
    EXPECT_EQ(regionOrder, (std::vector<unsigned int>{extra->id, r[2]->id, r[3]->id, r[1]->id, r[4]->id}));
    EXPECT_EQ(hostOfRegion, (std::vector<unsigned int>{2, 2, 3, 1, 4}));
    // regions(1) is r[2]. Its neighbour ids keep link order: r[1] from r[1]'s back link, then
    // r[3], then extra's back link. Its box starts at x = 2 * 10 = 20.
    auto const& second = u.regions(1);
    EXPECT_EQ(std::vector<unsigned int>(second.neighbourids().begin(), second.neighbourids().end()),
              (std::vector<unsigned int>{r[1]->id, r[3]->id, extra->id}));
    EXPECT_FLOAT_EQ(second.min().x(), 20.0f);
    EXPECT_FLOAT_EQ(second.max().y(), 10.0f);
    EXPECT_TRUE(u.IsInitialized());

    // With no target, only s[1] and the owner of its single neighbour r[2] are listed.
    Veltra::RegionUpdate alone = RegionUpdateBuilder::build(s[1], nullptr);
    ASSERT_EQ(alone.hosts_size(), 2);
    EXPECT_EQ(alone.hosts(0).serverid(), 1u);
    EXPECT_EQ(alone.hosts(1).serverid(), 2u);
}

}  // namespace
