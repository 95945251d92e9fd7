#include "Common/Region/ControllingServer.h"

#include "Common/Engine/Timer.h"

#include <algorithm>

unsigned int ControllingServer::regionIdCounter = 1;

ControllingServer::ControllingServer(unsigned int id_) : CommEndpoint(CommEndpointTypes::Server), id(id_) {}

ControllingServer::~ControllingServer() {
    // One at a time, so that a region being destroyed is already out of the
    // list its neighbours' back-lookups scan.
    while (!regions.empty()) regions.pop_front();
}

Region* ControllingServer::AddRegion(Vector3 min, Vector3 max, unsigned int regionId) {
    regions.emplace_front(min, max, regionId, this);
    return &regions.front();
}

Region* ControllingServer::AddRegion(Vector3 min, Vector3 max) {
    unsigned int const regionId = regionIdCounter++;
    return AddRegion(min, max, regionId);
}

void ControllingServer::RemoveRegion(unsigned int regionId) {
    auto it = std::find_if(regions.begin(), regions.end(), [regionId](Region const& r) { return r.id == regionId; });
    if (it != regions.end()) regions.erase(it);
}

void ControllingServer::takeOverRegions(ControllingServer& other) {
    if (&other == this) return;
    for (Region& r : other.regions) r.owner = this;
    regions.splice(regions.begin(), other.regions);
}

void ControllingServer::resetAllRegionsForUpdate() {
    for (Region& r : regions) r.isUpdated = false;
}

std::list<Region*> ControllingServer::regionsNotUpdated() {
    std::list<Region*> out;
    for (Region& r : regions) {
        if (!r.isUpdated) out.push_back(&r);
    }
    return out;
}

bool ControllingServer::MayAlterRegions() const {
    // Elapsed time rather than lastAltered + 2000 <= now: the sum wraps near
    // the end of the 32-bit range and would open the gate at once.
    unsigned int const elapsed = Timer::getCurSyncedTime() - lastAltered;
    return elapsed >= alterIntervalMs;
}

std::list<ControllingServer*> ControllingServer::GetNeighbourServers() const {
    std::list<ControllingServer*> out;
    for (Region const& r : regions) {
        for (ControllingServer* s : r.GetNeighboursParents()) {
            if (s != this && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        }
    }
    return out;
}
