/*
 * Keeps the coordinator's world map and changes it through the chosen technique. PartitionServer
 * and MergeServer pick the servers and let the Evaluator move regions; sendRegionChangedFor then
 * queues updates for both sides and their neighbours and appends the map to the split log.
 * RemoveServerFromPool hands a leaving server's regions to an heir before the base class drops the
 * entry, and dropSilentServers feeds it servers that stopped reporting. recoverFromSplitLog reads
 * back the format LogRegionMap writes. The recovered and silenced id sets tie that map to later
 * logins in serverLoggedIn.
 */
#include "Coordinator/CoordinatorRegionHandler.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Region/RegionUpdateBuilder.h"
#include "Coordinator/Evaluator/Tolvar.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

CoordinatorRegionHandler* CoordinatorRegionHandler::instance = nullptr;

namespace {
bool listed(std::list<ControllingServer*> const& l, ControllingServer const* s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}
}  // namespace

// The program-handler install happens once, on the first call. A handler made with the public
// constructor is not installed by it.
CoordinatorRegionHandler* CoordinatorRegionHandler::getInstance() {
    if (instance == nullptr) {
        instance = new CoordinatorRegionHandler();
        RegionHandler::setProgramHandler(instance);
    }
    return instance;
}

// Matrix along x stays the technique until a setter replaces it, and replacing it destroys the
// previous one.
CoordinatorRegionHandler::CoordinatorRegionHandler()
    : technique(std::make_unique<Matrix>(Dimension::X)) {}

CoordinatorRegionHandler::~CoordinatorRegionHandler() {
    // Regions unlink themselves through the program's handler while the pool
    // empties, so this handler must still be whole when that happens.
    clearPool();
}

void CoordinatorRegionHandler::setTolvarTechnique(int threshold) {
    DebugLog(LogType::Error, "Tolvar technique chosen\n");
    technique = std::make_unique<Tolvar>(threshold);
}

void CoordinatorRegionHandler::setMatrixTechnique(Dimension::Dimension dimension) {
    DebugLog(LogType::Error, "Matrix technique chosen\n");
    technique = std::make_unique<Matrix>(dimension);
}

void CoordinatorRegionHandler::setRegionUpdateOutlet(std::unique_ptr<RegionUpdateOutlet> newOutlet) {
    outlet = std::move(newOutlet);
}

// The partner is the first pool entry, in pool order, that is not `server`, is free and may alter
// regions. It is marked in use, and both servers are notified and stamped, only after the
// technique succeeds; on failure nothing is sent.
bool CoordinatorRegionHandler::PartitionServer(ControllingServer* server, std::vector<int> twoXtwoXtwo,
                                               std::vector<int> threeXthreeXthree) {
    if (server == nullptr) return false;
    ControllingServer* target = nullptr;
    for (ControllingServer& s : servers) {
        if (&s != server && !s.inUse && s.MayAlterRegions()) {
            target = &s;
            break;
        }
    }
    if (target == nullptr) {
        DebugLog(LogType::Info, "Server %i could not partition its regions \n", static_cast<int>(server->id));
        return false;
    }
    bool const ok = technique->Partition(server, target, twoXtwoXtwo, threeXthreeXthree);
    if (!ok) {
        DebugLog(LogType::Error, "ARGH some unknow error, Evaluator did not partiton\n");
        return false;
    }
    target->inUse = true;
    DebugLog(LogType::Info, "Server %i partitioned its regions with server %i \n", static_cast<int>(server->id),
             static_cast<int>(target->id));
    sendRegionChangedFor(server, target);
    unsigned int const now = Timer::getCurSyncedTime();
    server->lastAltered = now;
    target->lastAltered = now;
    return true;
}

// Candidates are neighbour servers at or below the average border that may alter regions. With a
// border of 40, neighbours at 35 and 40 qualify and one at 41 does not. The outs are written only
// when the technique returns true and names both servers.
bool CoordinatorRegionHandler::mergeWithNeighbour(ControllingServer* server, ControllingServer** receiver,
                                                  ControllingServer** donor) {
    if (server == nullptr || server->regions.empty()) return false;
    unsigned int const border = General::getInstance()->averageloadedCPUBorder;
    std::list<ControllingServer*> candidates;
    for (ControllingServer* s : server->GetNeighbourServers()) {
        if (s->cpuLoad <= border && s->MayAlterRegions()) candidates.push_back(s);
    }
    if (candidates.empty()) return false;
    ControllingServer* keeps = nullptr;
    ControllingServer* gives = nullptr;
    if (!technique->Merge(server, candidates, &keeps, &gives) || keeps == nullptr || gives == nullptr) return false;
    *receiver = keeps;
    *donor = gives;
    return true;
}

bool CoordinatorRegionHandler::MergeServer(ControllingServer* server) {
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    if (!mergeWithNeighbour(server, &receiver, &donor)) return false;
    // The donor gave up its regions in the merge, so it returns to the free servers that
    // PartitionServer picks from.
    donor->inUse = false;
    sendRegionChangedFor(receiver, donor);
    unsigned int const now = Timer::getCurSyncedTime();
    donor->lastAltered = now;
    receiver->lastAltered = now;
    DebugLog(LogType::Info, "Server %i merged to server %i \n", static_cast<int>(donor->id),
             static_cast<int>(receiver->id));
    return true;
}

void CoordinatorRegionHandler::RemoveServerFromPool(ControllingServer* server) {
    if (server == nullptr) return;
    // The lookup is by id, so the hand-over works on the pooled entry with this id. An entry that
    // is missing or not in use skips the hand-over and is only removed.
    ControllingServer* leaving = getControllingServer(server->id);
    if (leaving != nullptr && leaving->inUse) {
        ControllingServer* receiver = nullptr;
        ControllingServer* donor = nullptr;
        ControllingServer* heir = nullptr;
        // The routes are tried in order: merge with a neighbour, then a free server, then the
        // least loaded server. With none of them, the regions go with the entry.
        if (mergeWithNeighbour(leaving, &receiver, &donor)) {
            heir = receiver;
            if (receiver == leaving) {
                // The technique let the leaving server keep the merged regions;
                // they go on to the partner, which the merge left empty. The
                // partner has known these ids as the leaving server's, and a
                // server keeps a known region with its old owner and drops it
                // with that owner, so they travel under fresh ids, as every
                // moved region does.
                heir = donor;
                moveRegionsUnderFreshIds(*leaving, *heir);
                heir->splitHistory = leaving->splitHistory;
                heir->gridDimension = leaving->gridDimension;
            }
            leaving->inUse = false;
            heir->inUse = true;
            heir->lastAltered = Timer::getCurSyncedTime();
            DebugLog(LogType::Info, "Server %i merged to server %i \n", static_cast<int>(leaving->id),
                     static_cast<int>(heir->id));
            // Only the heir and its neighbours are told; the leaving entry gets nothing.
            sendRegionChangedFor(heir, nullptr);
        } else {
            for (ControllingServer& s : servers) {
                if (!s.inUse) {
                    heir = &s;
                    break;
                }
            }
            if (heir != nullptr) {
                // Fresh ids: the leaving server's neighbours (and a free server
                // that once held regions) know the old ids as the leaving
                // server's and would drop the regions with it.
                moveRegionsUnderFreshIds(*leaving, *heir);
                // The grid bookkeeping describes the regions, so it goes with them.
                heir->splitHistory = leaving->splitHistory;
                heir->gridDimension = leaving->gridDimension;
                heir->inUse = true;
                heir->lastAltered = Timer::getCurSyncedTime();
                leaving->inUse = false;
                sendRegionChangedFor(heir, nullptr);
                DebugLog(LogType::Error, "Last server is going to be removed!\n");
            } else if ((heir = leastLoadedHeir(leaving)) != nullptr) {
                // Nobody may merge and nobody is free: the world must not lose
                // the regions, so the least loaded neighbour (or, without one,
                // the least loaded server) takes them on top of its own.
                moveRegionsUnderFreshIds(*leaving, *heir);
                heir->inUse = true;
                heir->lastAltered = Timer::getCurSyncedTime();
                leaving->inUse = false;
                DebugLog(LogType::Info, "Server %i's regions go to the least loaded server %i\n",
                         static_cast<int>(leaving->id), static_cast<int>(heir->id));
                sendRegionChangedFor(heir, nullptr);
            } else {
                DebugLog(LogType::Error, "Last server is going to be removed!\n");
            }
        }
    }
    DebugLog(LogType::Info, "Server removed: %i\n", static_cast<int>(server->id));
    // Nothing may stay queued on an endpoint that is about to be destroyed.
    if (leaving != nullptr && outlet) outlet->forgetEndpoint(leaving);
    RegionHandler::RemoveServerFromPool(server);
}

ControllingServer* CoordinatorRegionHandler::leastLoadedHeir(ControllingServer* leaving) {
    // lighter(a, b) says whether b should replace the best so far, a. Lower CPU load wins, and
    // equal loads go to the lower id. With neighbours 4 at 30, 7 at 20 and 2 at 20, the result is
    // 2. Neighbours count whatever their inUse flag; only the fallback over the whole pool asks
    // for servers in use.
    auto lighter = [](ControllingServer* a, ControllingServer* b) {
        return a == nullptr || b->cpuLoad < a->cpuLoad || (b->cpuLoad == a->cpuLoad && b->id < a->id);
    };
    ControllingServer* best = nullptr;
    for (ControllingServer* s : leaving->GetNeighbourServers())
        if (s != leaving && lighter(best, s)) best = s;
    if (best != nullptr) return best;
    for (ControllingServer& s : servers)
        if (&s != leaving && s.inUse && lighter(best, &s)) best = &s;
    return best;
}

// The loop ends only because RemoveRegion takes the front region out of from.regions. Box, grid
// index, population and link ids are read from `old` before that removal, and `old` is not used
// after it. AddRegion without an id gives each copy a fresh one.
void CoordinatorRegionHandler::moveRegionsUnderFreshIds(ControllingServer& from, ControllingServer& to) {
    while (!from.regions.empty()) {
        Region const& old = from.regions.front();
        std::list<unsigned int> const linked = old.neighbours;
        Region* moved = to.AddRegion(old.min, old.max);
        moved->gridIndex = old.gridIndex;
        moved->population = old.population;
        from.RemoveRegion(old.id);
        // Links to regions moved earlier in this loop point at their new ids
        // already; links to the ones still to move follow when those move.
        for (unsigned int id : linked) {
            if (moved->GetNeighbour(id) != nullptr) moved->AddNeighbour(id);
        }
    }
}

// The update is built even without an outlet. A target that is not a server gets nothing but an
// error line.
void CoordinatorRegionHandler::sendRegionUpdate(ControllingServer* target, ControllingServer* other) {
    if (target == nullptr) return;
    if (target->type != CommEndpointTypes::Server) {
        DebugLog(LogType::Error, "Error, trying to send region update to a non server.\n");
        return;
    }
    Veltra::RegionUpdate const update = RegionUpdateBuilder::build(target, other);
    if (outlet) outlet->queueRegionUpdate(target, update);
}

// Say first has neighbours A, B and second, and second has B, C and first. First and second each
// get an update naming the other. The first loop then sends to A and skips B, which is on both
// sides, and the second loop sends to B and C, so each gets one. When second is null, removing
// null from firstSide changes nothing and secondSide stays empty.
void CoordinatorRegionHandler::sendRegionChangedFor(ControllingServer* first, ControllingServer* second) {
    if (first == nullptr) return;
    sendRegionUpdate(first, second);
    if (second != nullptr) sendRegionUpdate(second, first);

    std::list<ControllingServer*> firstSide = first->GetNeighbourServers();
    firstSide.remove(second);
    std::list<ControllingServer*> secondSide;
    if (second != nullptr) {
        secondSide = second->GetNeighbourServers();
        secondSide.remove(first);
    }
    for (ControllingServer* s : firstSide) {
        if (!listed(secondSide, s)) sendRegionUpdate(s, nullptr);
    }
    for (ControllingServer* s : secondSide) sendRegionUpdate(s, nullptr);
    LogRegionMap();
}

// A block is the marker, the synced time, a one-tab line with each pool entry's id, and under it a
// two-tab line per region with id, min, max and population. Entries without regions still get
// their id line.
void CoordinatorRegionHandler::LogRegionMap() {
    std::FILE* log = std::fopen(splitLogFile.c_str(), "a+");
    if (log == nullptr) return;
    std::fprintf(log, "########\n");
    std::fprintf(log, "%u\n", Timer::getCurSyncedTime());
    for (ControllingServer const& s : servers) {
        std::fprintf(log, "\t%u\n", s.id);
        for (Region const& r : s.regions) {
            std::fprintf(log, "\t\t%u %s %s %u \n", r.id, r.min.toString().c_str(), r.max.toString().c_str(),
                         r.population);
        }
    }
    std::fclose(log);
}

// A timeout of zero or less turns the check off. Only connected servers and recovered ones still
// waiting to log in are checked. With 5000, a connected server goes once more than 5000 ms passed
// since lastReportMs, and a recovered one after more than 20000.
unsigned int CoordinatorRegionHandler::dropSilentServers(int64_t nowMs, int64_t timeoutMs) {
    if (timeoutMs <= 0) return 0;
    std::vector<unsigned int> silent;
    for (ControllingServer const& s : servers) {
        const bool connected = s.getTcpSocket() != nullptr;
        const bool waitedFor = recovered.count(s.id) > 0;
        if (!connected && !waitedFor) continue;
        const int64_t limit = waitedFor ? timeoutMs + RecoveryGraceMs : timeoutMs;
        if (nowMs - s.lastReportMs > limit) silent.push_back(s.id);
    }
    // Ids are gathered first and the entries fetched again here, because RemoveServerFromPool
    // removes pool entries that the first loop was walking.
    for (unsigned int id : silent) {
        ControllingServer* server = getControllingServer(id);
        if (server == nullptr) continue;
        DebugLog(LogType::Error, "Server %u sent no load report for %lld ms, taken as gone\n", id,
                 static_cast<long long>(nowMs - server->lastReportMs));
        // Closing tells a server that is only slow to log in again; its
        // regions go on now either way.
        server->deleteTcpSocket();
        recovered.erase(id);
        // Being silenced makes serverLoggedIn send the full map when this id logs in again.
        silenced.insert(id);
        RemoveServerFromPool(server);
    }
    return static_cast<unsigned int>(silent.size());
}

namespace {

// Expects exactly "(x,y,z)" with no spaces; a token read with >> can hold none anyway.
bool readVector(std::string const& text, Vector3& out) {
    return std::sscanf(text.c_str(), "(%f,%f,%f)", &out.x, &out.y, &out.z) == 3;
}

// Boxes that share part of a face.
bool touching(Region const& a, Region const& b) {
    // On each axis, coinciding faces count as touching, else an open overlap counts as
    // overlapping. a = [0,10] on every axis and b = x [10,20], y [5,15], z [0,10] touch on x and
    // overlap on y and z, so they link. Boxes meeting only along an edge touch on two axes and do
    // not.
    int touchingAxes = 0;
    int overlappingAxes = 0;
    float const amin[3] = {a.min.x, a.min.y, a.min.z}, amax[3] = {a.max.x, a.max.y, a.max.z};
    float const bmin[3] = {b.min.x, b.min.y, b.min.z}, bmax[3] = {b.max.x, b.max.y, b.max.z};
    for (int i = 0; i < 3; ++i) {
        if (amax[i] == bmin[i] || bmax[i] == amin[i])
            ++touchingAxes;
        else if (amin[i] < bmax[i] && bmin[i] < amax[i])
            ++overlappingAxes;
    }
    return touchingAxes == 1 && overlappingAxes == 2;
}

}  // namespace

// The last block is parsed whole into `entries` before the pool changes, so a malformed line
// returns false with the map untouched. A region line before any server line, or any other
// non-empty line, gives false. A server line that is not a number makes std::stoul throw out of
// this call.
bool CoordinatorRegionHandler::recoverFromSplitLog(std::string const& text, int64_t nowMs) {
    const size_t last = text.rfind("########\n");
    if (last == std::string::npos) return false;
    struct Entry {
        unsigned int server;
        unsigned int region;
        Vector3 min, max;
        unsigned int population;
    };
    std::vector<Entry> entries;
    std::vector<unsigned int> serverIds;
    // 9 is the length of the marker with its newline.
    std::istringstream block(text.substr(last + 9));
    std::string line;
    std::getline(block, line);  // the time
    while (std::getline(block, line)) {
        if (line.rfind("\t\t", 0) == 0) {
            std::istringstream fields(line.substr(2));
            Entry e{};
            std::string min, max;
            if (serverIds.empty() || !(fields >> e.region >> min >> max >> e.population) || !readVector(min, e.min) ||
                !readVector(max, e.max))
                return false;
            e.server = serverIds.back();
            entries.push_back(e);
        } else if (line.rfind("\t", 0) == 0) {
            serverIds.push_back(static_cast<unsigned int>(std::stoul(line.substr(1))));
        } else if (!line.empty()) {
            return false;
        }
    }
    if (entries.empty()) return false;

    unsigned int highest = 0;
    std::vector<Region*> made;
    for (Entry const& e : entries) {
        ControllingServer* server = getControllingServer(e.server);
        // Servers listed without regions get no entry. Each recovered server counts as in use and
        // starts its silence clock at nowMs.
        if (server == nullptr) server = AddServerToPool(e.server);
        Region* region = server->AddRegion(e.min, e.max, e.region);
        region->population = e.population;
        server->inUse = true;
        server->lastReportMs = nowMs;
        recovered.insert(e.server);
        highest = std::max(highest, e.region);
        made.push_back(region);
    }
    // The log holds no neighbour lists, so links come from geometry alone, pair by pair.
    for (size_t i = 0; i < made.size(); ++i)
        for (size_t j = i + 1; j < made.size(); ++j)
            if (touching(*made[i], *made[j])) made[i]->AddNeighbour(made[j]);
    // Keeps fresh ids above the logged ones: if the highest logged id is 41, the counter becomes
    // at least 42.
    if (ControllingServer::regionIdCounter <= highest) ControllingServer::regionIdCounter = highest + 1;
    DebugLog(LogType::Info, "Recovered %zu regions of %zu servers from the split log\n", entries.size(),
             recovered.size());
    return true;
}

void CoordinatorRegionHandler::serverLoggedIn(ControllingServer* server) {
    if (server == nullptr) return;
    // Both erase calls run before the test, so an id found in both sets leaves both.
    const bool wasRecovered = recovered.erase(server->id) > 0;
    const bool wasSilenced = silenced.erase(server->id) > 0;
    if (!wasRecovered && !wasSilenced) return;
    sendRegionUpdate(server, nullptr);
    for (ControllingServer* s : server->GetNeighbourServers()) sendRegionUpdate(s, nullptr);
}
