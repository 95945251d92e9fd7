#pragma once
#include <list>
#include <vector>

class ControllingServer;
class Region;

/// A region-splitting technique of the coordinator. The base declines every
/// request. Techniques change the map only through the region model, so the
/// neighbour links stay symmetric; they never send anything.
class Evaluator {
public:
    Evaluator() = default;
    Evaluator(Evaluator const&) = delete;
    Evaluator& operator=(Evaluator const&) = delete;
    virtual ~Evaluator() = default;

    /// Moves all regions of one server (the donor) to another (the receiver);
    /// one of the two is `server`, the other comes from `candidates`. Both out
    /// parameters are set when it returns true.
    virtual bool Merge(ControllingServer* server, std::list<ControllingServer*> candidates,
                       ControllingServer** receiver, ControllingServer** donor);

    /// Moves part of `from`'s regions to the free server `to`. The vectors hold
    /// the player counts of `from`'s single region cut into 2x2x2 and 3x3x3
    /// cells, or are empty when `from`'s regions carry their populations.
    virtual bool Partition(ControllingServer* from, ControllingServer* to, std::vector<int> twoXtwoXtwo,
                           std::vector<int> threeXthreeXthree);

    /// Links `region` with the candidates that touch it, by the technique's rule.
    virtual void FindNeighbours(Region* region, std::list<Region*> candidates);
};
