/*
 * Treats regions as slabs in a row along one axis. Partition halves the server's front region at
 * its midpoint and gives the upper half to the free server. Merge stretches the lower-id server's
 * front region over the partner's along that axis. FindNeighbours relinks a region to the slabs
 * just before and after it, sorted by lower bound, so each region sees at most two neighbours.
 */
#include "Coordinator/Evaluator/Matrix.h"

#include "Common/Region/ControllingServer.h"

#include <algorithm>

// Any value other than X or Y becomes Z.
Matrix::Matrix(int d)
    : dimension(d == Dimension::X ? Dimension::X : d == Dimension::Y ? Dimension::Y : Dimension::Z) {}

// Returns a reference, so assigning through it moves that bound of the box.
float& Matrix::along(Vector3& v) const {
    return dimension == Dimension::X ? v.x : dimension == Dimension::Y ? v.y : v.z;
}

float Matrix::along(Vector3 const& v) const {
    return dimension == Dimension::X ? v.x : dimension == Dimension::Y ? v.y : v.z;
}

bool Matrix::Partition(ControllingServer* from, ControllingServer* to, std::vector<int>, std::vector<int>) {
    // A report can arrive from a server whose regions were merged away meanwhile.
    if (from == nullptr || to == nullptr || from == to || from->regions.empty()) return false;
    Region* r = &from->regions.front();
    // For min 0 and max 100 on the axis, mid is 50: r keeps [0,50] and the new region gets
    // [50,100].
    float const mid = (along(r->max) - along(r->min)) * 0.5f + along(r->min);
    Vector3 const upperMax = r->max;
    along(r->max) = mid;
    Vector3 upperMin = r->min;
    along(upperMin) = mid;
    Region* upper = to->AddRegion(upperMin, upperMax);

    // r's old neighbours plus both halves, so after sorting `upper` falls between r and r's former
    // upper neighbour.
    std::list<Region*> slabs = r->GetNeighbourList();
    slabs.push_front(r);
    slabs.push_front(upper);
    FindNeighbours(r, slabs);
    FindNeighbours(upper, slabs);
    return true;
}

void Matrix::FindNeighbours(Region* region, std::list<Region*> candidates) {
    if (region == nullptr) return;
    candidates.remove(nullptr);
    // std::list::sort is stable, so slabs with equal lower bounds keep their order.
    candidates.sort([this](Region const* a, Region const* b) { return along(a->min) < along(b->min); });
    // A region missing from the candidates ends with an empty neighbour list.
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [region](Region const* c) { return c->id == region->id; });
    std::list<unsigned int> around;
    if (it != candidates.end()) {
        if (it != candidates.begin()) around.push_back((*std::prev(it))->id);
        if (std::next(it) != candidates.end()) around.push_back((*std::next(it))->id);
    }
    region->replaceNeighbourList(around);
}

bool Matrix::Merge(ControllingServer* server, std::list<ControllingServer*> candidates,
                   ControllingServer** receiver, ControllingServer** donor) {
    if (server == nullptr || candidates.empty() || candidates.front() == nullptr) return false;
    ControllingServer* partner = candidates.front();
    if (partner == server) return false;
    // The lower id keeps: server 5 with partner 3 gives 3 the regions. Only the first candidate is
    // ever tried.
    ControllingServer* keeps = partner->id < server->id ? partner : server;
    ControllingServer* gives = keeps == server ? partner : server;
    if (keeps->regions.empty() || gives->regions.empty()) return false;

    Region* kept = &keeps->regions.front();
    Region* given = &gives->regions.front();
    // Kept [50,100] and given [0,50] along the axis become kept [0,100].
    along(kept->min) = std::min(along(kept->min), along(given->min));
    along(kept->max) = std::max(along(kept->max), along(given->max));

    std::list<Region*> around = kept->GetNeighbourList();
    std::list<Region*> aroundGiven = given->GetNeighbourList();
    // unique drops only adjacent duplicates, so both lists are sorted by pointer before merging.
    around.sort();
    aroundGiven.sort();
    around.merge(aroundGiven);
    around.unique();
    around.remove(given);
    // The joined slab must be among the candidates to find its place in the row,
    // even when the two slabs were not linked to each other.
    if (std::find(around.begin(), around.end(), kept) == around.end()) around.push_back(kept);
    FindNeighbours(kept, around);

    // The given region is removed only after its neighbour list has been read.
    gives->RemoveRegion(given->id);
    *receiver = keeps;
    *donor = gives;
    return true;
}
