/*
 * Builds a region-update message. It lists target, target's neighbour servers and, optionally,
 * other and other's neighbour servers, each server once. Under each server it lists every region
 * that server holds, with the region's box and neighbour ids.
 */
#include "Common/Region/RegionUpdateBuilder.h"

#include "Common/Region/ControllingServer.h"

#include <algorithm>
#include <vector>

namespace {
void setPosition(Veltra::Position* out, Vector3 const& v) {
    out->set_x(v.x);
    out->set_y(v.y);
    out->set_z(v.z);
}

// Keeps first-seen order: a server reached from both target and other appears once, at its first
// position.
void addUnlisted(std::vector<ControllingServer const*>& listed, ControllingServer const* s) {
    if (std::find(listed.begin(), listed.end(), s) == listed.end()) listed.push_back(s);
}
}  // namespace

Veltra::RegionUpdate RegionUpdateBuilder::build(ControllingServer const* target, ControllingServer const* other) {
    Veltra::RegionUpdate update;
    // A null target gives an empty message, even when other is set.
    if (target == nullptr) return update;

    // target is seeded first, so it is always hosts[0] and its regions lead the regions list.
    std::vector<ControllingServer const*> listed{target};
    for (ControllingServer const* s : target->GetNeighbourServers()) addUnlisted(listed, s);
    // Example: target A with neighbour server B, and other C with neighbour servers A and D, give
    // hosts A, B, C, D.
    if (other != nullptr) {
        addUnlisted(listed, other);
        for (ControllingServer const* s : other->GetNeighbourServers()) addUnlisted(listed, s);
    }

    for (ControllingServer const* s : listed) {
        Veltra::NeighbourHost* host = update.add_hosts();
        host->set_serverid(s->id);
        host->set_host(s->host);
        host->set_port(s->port);
        for (Region const& r : s->regions) {
            Veltra::Region* out = update.add_regions();
            out->set_regionid(r.id);
            setPosition(out->mutable_min(), r.min);
            setPosition(out->mutable_max(), r.max);
            // Regions form one flat list across all hosts; hostid ties each one back to its host
            // entry by server id.
            out->set_hostid(s->id);
            for (unsigned int n : r.neighbours) out->add_neighbourids(n);
        }
    }
    return update;
}
