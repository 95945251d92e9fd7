/*
 * Keeps neighbour links symmetric by id. Each add or remove on one region is repeated on the other
 * side, which is found through the program's region handler. The repetition stops at whichever
 * side already agrees. Lookups return null for ids the handler does not hold.
 */
#include "Common/Region/Region.h"

#include "Common/Debug/Debug.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"

#include <algorithm>

namespace {
// Null when no handler is installed; every neighbour operation then changes this side only.
Region* lookUp(unsigned int id) {
    RegionHandler* handler = RegionHandler::getProgramHandler();
    return handler != nullptr ? handler->getRegion(id) : nullptr;
}

bool contains(std::list<unsigned int> const& ids, unsigned int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

Region::Region(Vector3 min_, Vector3 max_, unsigned int id_, ControllingServer* owner_)
    : id(id_), min(min_), max(max_), owner(owner_) {}

// A copy must never unlink the live map when it goes away, hence not owning.
Region::Region(Region const& other)
    : id(other.id),
      gridIndex(other.gridIndex),
      min(other.min),
      max(other.max),
      owner(other.owner),
      isUpdated(other.isUpdated),
      population(other.population),
      neighbours(other.neighbours),
      ownsLinks(false) {}

Region::~Region() {
    // Copies made by the copy constructor return here, so a snapshot going away leaves both sides
    // linked.
    if (!ownsLinks) return;
    // Loop over a copy: each RemoveNeighbour erases the current id from neighbours, which would
    // invalidate the loop's iterator on the live list.
    std::list<unsigned int> const linked = neighbours;
    for (unsigned int n : linked) RemoveNeighbour(n);
}

bool Region::PointIn(Vector3 p, float margin) const {
    // The lower bounds are exclusive and the upper bounds inclusive, so with margin 0 a point on a
    // shared face lies in one box only: x = 10 is in a box spanning 0..10 and not in one spanning
    // 10..20.
    return min.x - margin < p.x && p.x <= max.x + margin && min.y - margin < p.y &&
           p.y <= max.y + margin && min.z - margin < p.z && p.z <= max.z + margin;
}

void Region::AddNeighbour(unsigned int other) {
    // The contains check ends the recursion. A.AddNeighbour(B) lists B and calls
    // B.AddNeighbour(A), which lists A and calls A.AddNeighbour(B); that call finds B already
    // listed and returns.
    if (other == id || contains(neighbours, other)) return;
    neighbours.push_back(other);
    if (Region* r = lookUp(other)) {
        r->AddNeighbour(id);
    } else {
        // The id stays listed on this side; GetNeighbourList skips it until a region with that id
        // exists.
        DebugLog(LogType::Error, "Error adding neighbour which does not exists\n");
    }
}

void Region::AddNeighbour(Region* other) {
    if (other != nullptr) AddNeighbour(other->id);
}

void Region::removeListedId(unsigned int other) {
    auto it = std::find(neighbours.begin(), neighbours.end(), other);
    if (it != neighbours.end()) neighbours.erase(it);
}

void Region::RemoveNeighbour(unsigned int other) {
    if (!contains(neighbours, other)) return;
    // The id is erased before the reverse call, so when the other region calls back, this side no
    // longer lists the id and returns at once.
    removeListedId(other);
    if (Region* r = lookUp(other)) r->RemoveNeighbour(id);
}

void Region::replaceNeighbourList(std::list<unsigned int> ids) {
    // The loops compare against a snapshot because the calls change neighbours while they run.
    // Example: old {1,2} and ids {2,3} link 3, unlink 1 and leave 2 untouched.
    std::list<unsigned int> const old = neighbours;
    for (unsigned int n : ids) {
        if (!contains(old, n)) AddNeighbour(n);
    }
    for (unsigned int n : old) {
        if (!contains(ids, n)) RemoveNeighbour(n);
    }
}

Region* Region::GetNeighbour(unsigned int other) const { return lookUp(other); }

Region* Region::GetFirstNeighbour() const {
    return neighbours.empty() ? nullptr : lookUp(neighbours.front());
}

std::list<Region*> Region::GetNeighbourList() const {
    std::list<Region*> out;
    for (unsigned int n : neighbours) {
        if (Region* r = lookUp(n)) out.push_back(r);
    }
    return out;
}

std::list<ControllingServer*> Region::GetNeighboursParents() const {
    std::list<ControllingServer*> out;
    for (Region* r : GetNeighbourList()) {
        // push_front puts each newly found owner first: neighbours owned by S then T give T, S.
        if (std::find(out.begin(), out.end(), r->owner) == out.end()) out.push_front(r->owner);
    }
    return out;
}
