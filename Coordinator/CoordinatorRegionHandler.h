#pragma once
#include "Common/Region/RegionHandler.h"
#include "Coordinator/Evaluator/Evaluator.h"
#include "Coordinator/Evaluator/Matrix.h"
#include "Object.pb.h"

#include <memory>
#include <string>
#include <vector>

/// Where the coordinator's region updates go: the protocol sender's queue in
/// the program, a recorder in tests.
class RegionUpdateOutlet {
public:
    virtual ~RegionUpdateOutlet() = default;
    /// Queue `update` on `target`'s TCP link.
    virtual void queueRegionUpdate(ControllingServer* target, Veltra::RegionUpdate const& update) = 0;
    /// `server`'s pool entry, which is its endpoint, is about to be destroyed:
    /// drop whatever is still queued for it and every reference to it.
    virtual void forgetEndpoint(ControllingServer* server) = 0;
};

/// The coordinator's map of the world and the only place it changes: splits
/// of overloaded servers, merges of underloaded ones, and hand-over of a
/// leaving server's regions. The technique decides how; this class picks the
/// servers, tells every affected server its new neighbourhood and appends the
/// map to the split log. Main thread only.
class CoordinatorRegionHandler : public RegionHandler {
public:
    /// The program's instance, created on first use and installed as the
    /// program's region handler; never destroyed.
    static CoordinatorRegionHandler* getInstance();

    /// A separate handler (tests); install it with setProgramHandler to use it.
    CoordinatorRegionHandler();
    ~CoordinatorRegionHandler() override;

    void setTolvarTechnique(int threshold);
    void setMatrixTechnique(Dimension::Dimension dimension);
    Evaluator* getTechnique() const { return technique.get(); }

    /// Splits `server`'s regions with the newest free server that may change.
    bool PartitionServer(ControllingServer* server, std::vector<int> twoXtwoXtwo,
                         std::vector<int> threeXthreeXthree);
    /// Joins `server`'s regions with a neighbour at or below the average load
    /// border; the donor becomes free.
    bool MergeServer(ControllingServer* server);
    /// Hands the leaving server's regions to a neighbour (merge) or to a free
    /// server, then destroys its entry. The leaving server is never the one
    /// that keeps regions and is sent nothing. Regions that change owner get
    /// fresh ids: servers keep a region id with the owner they know it from.
    void RemoveServerFromPool(ControllingServer* server) override;
    /// Region updates for the changed servers (second may be null) and each of
    /// their neighbours exactly once, then a split-log block.
    void sendRegionChangedFor(ControllingServer* first, ControllingServer* second);
    /// Appends the whole map to the split log; skipped if it cannot be opened.
    void LogRegionMap();

    /// Takes ownership. Without an outlet, updates are built and dropped.
    void setRegionUpdateOutlet(std::unique_ptr<RegionUpdateOutlet> outlet);

    std::string splitLogFile = "splitlog.txt";

private:
    static CoordinatorRegionHandler* instance;

    /// Runs the technique's merge for `server`; no notification.
    bool mergeWithNeighbour(ControllingServer* server, ControllingServer** receiver, ControllingServer** donor);
    void sendRegionUpdate(ControllingServer* target, ControllingServer* other);
    /// Re-creates every region of `from` on `to` with a fresh id, keeping box,
    /// grid index, population and neighbour links; `from` ends up empty.
    static void moveRegionsUnderFreshIds(ControllingServer& from, ControllingServer& to);

    std::unique_ptr<Evaluator> technique;
    std::unique_ptr<RegionUpdateOutlet> outlet;
};
