#pragma once
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <list>

class ControllingServer;

/// One axis-aligned box of the world, controlled by one server.
///
/// Neighbour links are region ids; both sides of a link are kept in step
/// through the program's region handler (RegionHandler::getProgramHandler()).
/// A region built by the constructor owns its links: destroying it unlinks it
/// from every neighbour. A copy is a detached snapshot: it keeps the id, owner
/// and neighbour list but destroying it leaves the live map alone.
class Region {
public:
    /// `owner` is not owned.
    Region(Vector3 min, Vector3 max, unsigned int id, ControllingServer* owner);
    Region(Region const& other);
    Region& operator=(Region const&) = delete;
    ~Region();

    /// min - margin < p <= max + margin on every axis.
    bool PointIn(Vector3 p, float margin) const;

    /// Links this region and `id` both ways. Own id and known ids are ignored.
    void AddNeighbour(unsigned int id);
    void AddNeighbour(Region* other);
    /// Unlinks both ways; nothing if `id` is not listed.
    void RemoveNeighbour(unsigned int id);
    /// Links the ids that are new in `ids`, unlinks those no longer in it.
    void replaceNeighbourList(std::list<unsigned int> ids);
    unsigned int NumberOfNeighbours() const { return static_cast<unsigned int>(neighbours.size()); }

    /// The region with this id in the program's region handler (need not be a
    /// neighbour), or null.
    Region* GetNeighbour(unsigned int id) const;
    /// The region of the first listed id, or null.
    Region* GetFirstNeighbour() const;
    /// The existing regions of the listed ids, in list order.
    std::list<Region*> GetNeighbourList() const;
    /// Distinct owners of the existing neighbours, newest discovery first.
    std::list<ControllingServer*> GetNeighboursParents() const;

    unsigned int id;
    /// Cell index in the grid of the split that made the region (coordinator).
    int gridIndex = 0;
    Vector3 min;
    Vector3 max;
    ControllingServer* owner;
    bool isUpdated = false;
    /// Players last reported for this region (coordinator).
    unsigned int population = 0;
    /// Adjacent region ids in insertion order; never our own id, never twice.
    std::list<unsigned int> neighbours;

private:
    void removeListedId(unsigned int id);

    bool ownsLinks = true;
};
