#pragma once
#include "Common/Region/RegionHandler.h"
#include "Coordinator/Evaluator/Evaluator.h"
#include "Coordinator/Evaluator/Matrix.h"
#include "Object.pb.h"

#include <cstdint>
#include <memory>
#include <set>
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
    /// server, else to its least loaded neighbour (or the least loaded server
    /// in use) on top of that one's own, then destroys its entry: the map
    /// never loses volume while another server is there. The leaving server is never the one
    /// that keeps regions and is sent nothing. Regions that change owner get
    /// fresh ids: servers keep a region id with the owner they know it from.
    void RemoveServerFromPool(ControllingServer* server) override;
    /// Region updates for the changed servers (second may be null) and each of
    /// their neighbours exactly once, then a split-log block.
    void sendRegionChangedFor(ControllingServer* first, ControllingServer* second);
    /// Appends the whole map to the split log; skipped if it cannot be opened.
    void LogRegionMap();

    /// Servers whose last login or load report is older than `timeoutMs` at
    /// `nowMs` (local ms) are taken as gone: their connection is closed and
    /// their regions handed on as for a server that leaves. Entries recovered
    /// from the split log get RecoveryGraceMs more to log in. Returns how many.
    unsigned int dropSilentServers(int64_t nowMs, int64_t timeoutMs);
    static constexpr int64_t RecoveryGraceMs = 15000;

    /// Rebuilds the map from the last block of a split log's text: every
    /// server listed with regions is pooled (not yet connected) and in use,
    /// with its regions under their logged ids and links between touching
    /// boxes. False (and nothing changed) when there is no usable block.
    bool recoverFromSplitLog(std::string const& text, int64_t nowMs);

    /// A server logged in: one that holds regions (recovered from the log) or
    /// was taken as gone before is told its map, and its neighbours learn
    /// where it is now. No split-log block: the map did not change.
    void serverLoggedIn(ControllingServer* server);

    /// Takes ownership. Without an outlet, updates are built and dropped.
    void setRegionUpdateOutlet(std::unique_ptr<RegionUpdateOutlet> outlet);

    std::string splitLogFile = "splitlog.txt";

private:
    static CoordinatorRegionHandler* instance;

    /// Runs the technique's merge for `server`; no notification.
    bool mergeWithNeighbour(ControllingServer* server, ControllingServer** receiver, ControllingServer** donor);
    void sendRegionUpdate(ControllingServer* target, ControllingServer* other);
    /// The least loaded neighbour of `leaving`, or else the least loaded other
    /// server in use; null when there is none.
    ControllingServer* leastLoadedHeir(ControllingServer* leaving);
    /// Re-creates every region of `from` on `to` with a fresh id, keeping box,
    /// grid index, population and neighbour links; `from` ends up empty.
    static void moveRegionsUnderFreshIds(ControllingServer& from, ControllingServer& to);

    std::unique_ptr<Evaluator> technique;
    std::unique_ptr<RegionUpdateOutlet> outlet;
    /// Ids taken as gone for silence; they may come back with a stale map.
    std::set<unsigned int> silenced;
    /// Ids pooled from the split log that have not logged in yet.
    std::set<unsigned int> recovered;
};
