/*
 * Owns the server pool as a list of ControllingServer values, each of which owns its regions;
 * Region resolves neighbour ids through the handler installed as programHandler. Every removal
 * goes through eraseServer, so regions being destroyed no longer appear in the pool they search.
 * Lookups are linear scans in pool order, newest server first.
 */
#include "Common/Region/RegionHandler.h"

#include "Common/Debug/Debug.h"

#include <algorithm>

// Null until a handler installs itself; until then Region lookups find nothing.
RegionHandler* RegionHandler::programHandler = nullptr;

RegionHandler::~RegionHandler() {
    // The pool is emptied while this handler may still be programHandler, so destroyed regions can
    // unlink themselves from neighbours held by servers still in the pool.
    clearPool();
    // Cleared only if it points here, so destroying another handler leaves the installed one in
    // place.
    if (programHandler == this) programHandler = nullptr;
}

void RegionHandler::clearPool() {
    while (!servers.empty()) eraseServer(servers.begin());
}

ControllingServer* RegionHandler::AddServerToPool(unsigned int id) {
    // A repeated id returns the existing entry: two calls with id 7 give the same pointer and log
    // once.
    if (ControllingServer* known = getControllingServer(id)) return known;
    servers.emplace_front(id);
    DebugLog(LogType::Info, "Server %i added.\n", static_cast<int>(id));
    return &servers.front();
}

void RegionHandler::RemoveServerFromPool(ControllingServer* s) {
    if (s == nullptr) return;
    // Matched by id, not by address: any ControllingServer with the same id selects the pool's
    // entry.
    unsigned int const id = s->id;
    auto it = std::find_if(servers.begin(), servers.end(), [id](ControllingServer const& c) { return c.id == id; });
    if (it != servers.end()) eraseServer(it);
}

void RegionHandler::eraseServer(std::list<ControllingServer>::iterator it) {
    // Take the entry out of the pool first (splice keeps the object where it
    // is), then destroy it: its regions unlink themselves while their own
    // entry can no longer be found.
    std::list<ControllingServer> doomed;
    doomed.splice(doomed.begin(), servers, it);
    doomed.clear();
}

ControllingServer* RegionHandler::getControllingServer(unsigned int id) {
    for (ControllingServer& s : servers) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// The first match wins; if two servers hold the same region id, the newer server's region is
// returned.
Region* RegionHandler::getRegion(unsigned int id) {
    for (ControllingServer& s : servers) {
        for (Region& r : s.regions) {
            if (r.id == id) return &r;
        }
    }
    return nullptr;
}

bool RegionHandler::pointIsInRegion(Region const* r, Vector3 p, float margin) {
    return r != nullptr && r->PointIn(p, margin);
}

// With a margin, a point on a shared face matches both sides: margin 1 and x = 10 match boxes
// spanning 0..10 and 10..20.
std::list<Region*> RegionHandler::getRegionsPointIsIn(Vector3 p, float margin) {
    std::list<Region*> out;
    for (ControllingServer& s : servers) {
        for (Region& r : s.regions) {
            if (pointIsInRegion(&r, p, margin)) out.push_back(&r);
        }
    }
    return out;
}

void RegionHandler::resetIsUpdated() {
    for (ControllingServer& s : servers) {
        s.isUpdated = false;
        // The server flags and every region flag are cleared together, so getNotUpdatedServers and
        // regionsNotUpdated start from the same state.
        s.resetAllRegionsForUpdate();
    }
}

std::list<ControllingServer*> RegionHandler::getNotUpdatedServers() {
    std::list<ControllingServer*> out;
    for (ControllingServer& s : servers) {
        if (!s.isUpdated) out.push_back(&s);
    }
    return out;
}

ControllingServer* RegionHandler::getServer(boost::asio::ip::tcp::socket const* socket) {
    if (socket == nullptr) return nullptr;
    for (ControllingServer& s : servers) {
        // Entries without a socket are skipped before get(); the test compares the raw socket
        // addresses.
        if (s.getTcpSocket() && s.getTcpSocket().get() == socket) return &s;
    }
    return nullptr;
}

ControllingServer* RegionHandler::getServer(boost::asio::ip::udp::endpoint const* e, unsigned int qport) {
    if (e == nullptr) return nullptr;
    for (ControllingServer& s : servers) {
        // The cheap qport test runs first, so the endpoint is queried only for candidates that
        // have a connection.
        if (s.qport != qport || !s.getTcpSocket()) continue;
        boost::system::error_code ec;
        // An error reported in ec takes the entry out of the match instead of stopping the search.
        auto const peer = remoteEndpointOf(s.getTcpSocket(), ec);
        if (!ec && peer.address() == e->address()) return &s;
    }
    return nullptr;
}
