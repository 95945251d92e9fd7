#pragma once
#include "Common/Network/CommEndpoint.h"
#include "Common/Region/Region.h"

#include <cstdint>
#include <deque>
#include <list>
#include <string>

/// One game server as its peers see it: the endpoint of the link to it plus
/// the regions it controls. Owns its regions; destroying the server destroys
/// them, which unlinks them from their neighbours. The inherited `host` is the
/// address at which the server is reached.
class ControllingServer : public CommEndpoint {
public:
    explicit ControllingServer(unsigned int id);
    ~ControllingServer() override;

    /// A new region at the front of `regions`; the returned pointer stays valid
    /// until the region is removed.
    Region* AddRegion(Vector3 min, Vector3 max, unsigned int id);
    /// As above with the next id of regionIdCounter.
    Region* AddRegion(Vector3 min, Vector3 max);
    /// Destroys the first region with this id; nothing if there is none.
    void RemoveRegion(unsigned int id);
    /// Moves every region of `other` to the front of ours, same objects and ids,
    /// now owned by us. Neighbour links are by id, so they stay as they are.
    void takeOverRegions(ControllingServer& other);

    void resetAllRegionsForUpdate();
    std::list<Region*> regionsNotUpdated();

    /// True once 2000 ms of synced time have passed since lastAltered.
    bool MayAlterRegions() const;

    /// Owners of our regions' neighbours, this server excluded, in first-seen
    /// order over our regions.
    std::list<ControllingServer*> GetNeighbourServers() const;

    /// Minimum synced time between two changes to a server's regions.
    static constexpr unsigned int alterIntervalMs = 2000;

    unsigned int id;
    /// Newest first. Remove regions with RemoveRegion, never regions.clear():
    /// a region being destroyed unlinks itself through the pool.
    std::list<Region> regions;
    /// Coordinator: the server takes part in the partition.
    bool inUse = false;
    /// Coordinator: CPU load in percent from the last status report.
    unsigned int cpuLoad = 0;
    std::string port;
    /// Synced ms of the last change to our regions (coordinator).
    unsigned int lastAltered = 0;
    bool isUpdated = false;
    /// Coordinator, Tolvar: ids of the grids our regions belong to, newest last.
    std::deque<int> splitHistory;
    /// Coordinator: side of the split grid our regions belong to.
    int gridDimension = 0;
    /// Coordinator: local ms (Timer::getCurrentTime) of the last login or load
    /// report; a server silent for too long is taken as gone.
    int64_t lastReportMs = 0;

    /// The next id AddRegion(min, max) hands out.
    static unsigned int regionIdCounter;
};
