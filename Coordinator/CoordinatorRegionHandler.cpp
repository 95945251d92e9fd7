#include "Coordinator/CoordinatorRegionHandler.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Region/RegionUpdateBuilder.h"
#include "Coordinator/Evaluator/Tolvar.h"

#include <algorithm>
#include <cstdio>

CoordinatorRegionHandler* CoordinatorRegionHandler::instance = nullptr;

namespace {
bool listed(std::list<ControllingServer*> const& l, ControllingServer const* s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}
}  // namespace

CoordinatorRegionHandler* CoordinatorRegionHandler::getInstance() {
    if (instance == nullptr) {
        instance = new CoordinatorRegionHandler();
        RegionHandler::setProgramHandler(instance);
    }
    return instance;
}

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
    ControllingServer* leaving = getControllingServer(server->id);
    if (leaving != nullptr && leaving->inUse) {
        ControllingServer* receiver = nullptr;
        ControllingServer* donor = nullptr;
        ControllingServer* heir = nullptr;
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
            } else if (servers.size() <= 1) {
                DebugLog(LogType::Error, "Last server is going to be removed!\n");
            } else {
                bool const linked = std::any_of(leaving->regions.begin(), leaving->regions.end(),
                                                [](Region const& r) { return r.NumberOfNeighbours() > 0; });
                if (linked) {
                    DebugLog(LogType::Error,
                             "###################### ARGH EXPLODE KAPOW !!!!!!!!!!! removed server with regions on "
                             "it NOT GOOD");
                }
            }
        }
    }
    DebugLog(LogType::Info, "Server removed: %i\n", static_cast<int>(server->id));
    // Nothing may stay queued on an endpoint that is about to be destroyed.
    if (leaving != nullptr && outlet) outlet->forgetEndpoint(leaving);
    RegionHandler::RemoveServerFromPool(server);
}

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

void CoordinatorRegionHandler::sendRegionUpdate(ControllingServer* target, ControllingServer* other) {
    if (target == nullptr) return;
    if (target->type != CommEndpointTypes::Server) {
        DebugLog(LogType::Error, "Error, trying to send region update to a non server.\n");
        return;
    }
    Veltra::RegionUpdate const update = RegionUpdateBuilder::build(target, other);
    if (outlet) outlet->queueRegionUpdate(target, update);
}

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
