#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Region/RegionHandler.h"
#include "Coordinator/Evaluator/Evaluator.h"

#include <cstdint>
#include <list>

/// One split of a single region that has not been undone by a merge yet.
struct SplitRecord {
    /// The split's own id: the value pushed on the servers' split histories.
    int splitId;
    /// Last split-history entry of the split server before the split, -1 if none.
    int parentSplit;
    Vector3 min;
    Vector3 max;
    /// The split server's grid side before the split.
    int gridDimension;
    /// The split region's cell index in its own grid.
    int gridIndex;
};

/// Grid technique: a single overloaded region is cut into 3x3x3 (or 2x2x2)
/// cells and the cells are divided so the players split as evenly as
/// possible; a server holding several cells of a grid has them divided again,
/// both sides staying face-connected. Merges bring a grid's cells back
/// together and replace a complete grid by the region it was cut from.
///
/// Cell (x, y, z) of a d-grid has index x + d*y + d*d*z.
class Tolvar : public Evaluator {
public:
    explicit Tolvar(int threshold);

    bool Merge(ControllingServer* server, std::list<ControllingServer*> candidates, ControllingServer** receiver,
               ControllingServer** donor) override;
    bool Partition(ControllingServer* from, ControllingServer* to, std::vector<int> twoXtwoXtwo,
                   std::vector<int> threeXthreeXthree) override;
    /// Links `region` with every candidate whose box, grown by minimumSize / 10
    /// on every side, touches or overlaps its own grown box.
    void FindNeighbours(Region* region, std::list<Region*> candidates) override;

    void SetMinimumSize(Vector3 size) { minimumSize = size; }

    /// Searches divisions of a d-grid (d 2 or 3; anything else counts as 3).
    /// Arrays hold RegionHandler::ThreeCells entries (TwoCells used for d = 2); the population array of the
    /// other grid side may be null. Whether a division was recorded is in
    /// `found`, the division in `solution`.
    bool FindBestSolution(int d, int const* fixedCells, bool newSplit, int const* populationTwo,
                          int const* populationThree);
    /// Records the division in `work` if it is the best so far; false if it is
    /// not connected (re-splits only).
    bool CheckSolution(int64_t moved, int64_t remaining, int step, int n, int const* work, int const* fixedCells,
                       bool newSplit);
    /// Both sides of `work` over the non-fixed cells are non-empty and connected.
    bool CheckIsCoherent(int const* work, int const* fixedCells, int n);
    /// The cells of start's side are all reachable from start over face
    /// neighbours without passing fixed cells.
    bool CheckIsCoherentFromStart(int const* work, int const* fixedCells, int n, int start);

    int splitCounter = 10000;
    int threshold;
    int solution[RegionHandler::ThreeCells] = {};
    int64_t bestDifference = 0;
    float bestSpread = 0.0f;
    int parts = 0;
    bool found = false;
    Vector3 minimumSize{10.0f, 10.0f, 10.0f};
    /// Oldest first.
    std::list<SplitRecord> splitRecords;

private:
    enum class ScanKind { LRRows, TBColumns, LRaTB, LRTBwDR };

    bool scan(ScanKind kind, int d, int const* population, int const* order, int* work, int const* fixedCells,
              bool newSplit);
    void CheckSurroundingElements(int cell, int d, int n, int value, int* mark, int const* work,
                                  int const* fixedCells);
    bool newSplit(ControllingServer* from, ControllingServer* to, std::vector<int> const& two,
                  std::vector<int> const& three);
    bool reSplit(ControllingServer* from, ControllingServer* to);
};

/// Some cell of `a` and some cell of `b` are face neighbours of the same size.
bool isNeighbours(ControllingServer const* a, ControllingServer const* b);
