/*
 * Splits and merges servers' regions on a grid. Partition sends a server holding one region to
 * newSplit, which cuts that region into 3x3x3 or 2x2x2 cells and hands the cells marked 1 to the
 * other server. A server holding several cells goes to reSplit, which divides only the cells it
 * holds and moves the lighter side. Both use FindBestSolution, which tries scan orders and keeps
 * the most even division in `solution`, `parts` and `found`. Each split pushes `splitCounter` on
 * both servers' histories and keeps a SplitRecord. Merge joins two servers whose last history
 * entries match, and puts back the recorded region once one server holds the whole grid again.
 */
#include "Coordinator/Evaluator/Tolvar.h"

#include "Common/Debug/Debug.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The two grids a region is cut into: 2x2x2 and 3x3x3 cells.
constexpr int TwoCells = static_cast<int>(RegionHandler::TwoCells);
// ThreeCells is the larger grid, so every work, mark and population array is sized by it and the
// 2x2x2 search uses only its first 8 slots.
constexpr int MaxCells = static_cast<int>(RegionHandler::ThreeCells);

// Scan orders of the four quarter turns about y: scan position -> cell index.
constexpr int Order3[4][MaxCells] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26},
    {2, 11, 20, 5, 14, 23, 8, 17, 26, 1, 10, 19, 4, 13, 22, 7, 16, 25, 0, 9, 18, 3, 12, 21, 6, 15, 24},
    {20, 19, 18, 23, 22, 21, 26, 25, 24, 11, 10, 9, 14, 13, 12, 17, 16, 15, 2, 1, 0, 5, 4, 3, 8, 7, 6},
    {18, 9, 0, 21, 12, 3, 24, 15, 6, 19, 10, 1, 22, 13, 4, 25, 16, 7, 20, 11, 2, 23, 14, 5, 26, 17, 8},
};
constexpr int Order2[4][TwoCells] = {
    {0, 1, 2, 3, 4, 5, 6, 7},
    {1, 5, 3, 7, 0, 4, 2, 6},
    {5, 4, 7, 6, 1, 0, 3, 2},
    {4, 0, 6, 2, 5, 1, 7, 3},
};
// Corner scans, as scan positions (3x3x3 only).
constexpr int CornerLRaTB[] = {0, 1, 3, 9, 2, 6, 18};
constexpr int CornerLRTBwDR[] = {0, 1, 3, 9, 4, 2, 10, 6, 12, 18};

// What the search sees of a population vector: exactly 27 slots, 0 past its end.
void copyPopulation(std::vector<int> const& from, int* to) {
    // Zeroing first means a short vector leaves the missing cells at no players, and a long one is
    // cut at 27.
    std::fill(to, to + MaxCells, 0);
    std::copy_n(from.begin(), std::min<size_t>(from.size(), MaxCells), to);
}

void printValues(std::vector<int> const& values) {
    for (int v : values) std::printf("%d ", v);
    std::printf("\n");
}

// Two servers that came out of the same split carry the same last entry, since the receiving
// server copies the history at the split.
bool lastEntriesMatch(ControllingServer const* a, ControllingServer const* b) {
    // An empty history names no grid, so it matches nothing.
    return !a->splitHistory.empty() && !b->splitHistory.empty() && a->splitHistory.back() == b->splitHistory.back();
}

}  // namespace

Tolvar::Tolvar(int threshold_) : threshold(threshold_) {}

bool Tolvar::FindBestSolution(int d, int const* fixedCells, bool newSplit, int const* populationTwo,
                              int const* populationThree) {
    // A sentinel larger than any expected difference, so the first valid division is always
    // recorded. `found` is not reset here; Partition clears it.
    bestDifference = 424242;
    bestSpread = 0.0f;
    parts = 0;
    // Any d other than 2 searches the 3x3x3 grid.
    int const side = d == 2 ? 2 : 3;
    int const* population = side == 2 ? populationTwo : populationThree;
    if (population == nullptr || fixedCells == nullptr) return false;

    int work[MaxCells];
    ScanKind const kinds[] = {ScanKind::LRRows, ScanKind::TBColumns, ScanKind::LRaTB, ScanKind::LRTBwDR};
    // The first scan whose division is valid and within `threshold` ends the search. Otherwise
    // every scan runs and `solution` keeps the best valid one, so `found` can be true while this
    // returns false.
    for (ScanKind kind : kinds) {
        // Corner scans exist only as 3x3x3 position lists.
        if (side == 2 && (kind == ScanKind::LRaTB || kind == ScanKind::LRTBwDR)) continue;
        for (int orientation = 0; orientation < 4; ++orientation) {
            // The four orders are the same scan seen from four quarter turns about y.
            int const* order = side == 2 ? Order2[orientation] : Order3[orientation];
            if (scan(kind, side, population, order, work, fixedCells, newSplit)) return true;
        }
    }
    return false;
}

bool Tolvar::scan(ScanKind kind, int d, int const* p, int const* order, int* work, int const* fixedCells,
                  bool newSplit) {
    int const n = d * d * d;
    std::vector<int> positions;
    switch (kind) {
    case ScanKind::LRRows:
        // The last position is never taken, so the remaining side always keeps at least one cell.
        for (int pos = 0; pos < n - 1; ++pos) positions.push_back(pos);
        break;
    case ScanKind::TBColumns:
        // The innermost loop steps by d, so this walks down columns within a layer before moving
        // to the next layer; the last cell is again left out.
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                for (int c = 0; c < d; ++c)
                    if (!(a == d - 1 && b == d - 1 && c == d - 1)) positions.push_back(a * d * d + b + c * d);
        break;
    case ScanKind::LRaTB:
        positions.assign(std::begin(CornerLRaTB), std::end(CornerLRaTB));
        break;
    case ScanKind::LRTBwDR:
        positions.assign(std::begin(CornerLRTBwDR), std::end(CornerLRTBwDR));
        break;
    }
    // Row and column scans are scored by position, corner scans by step.
    bool const scoreByStep = kind == ScanKind::LRaTB || kind == ScanKind::LRTBwDR;

    // `work` starts with every cell on the staying side (0); each step moves one more cell to side
    // 1.
    std::fill(work, work + MaxCells, 0);
    int64_t total = 0;
    for (int i = 0; i < n; ++i) total += p[i];
    int64_t moved = 0;
    int64_t remaining = total;
    int64_t previous = total;
    for (size_t step = 0; step < positions.size(); ++step) {
        int const position = positions[step];
        int const cell = order[position];
        work[cell] = 1;
        moved += p[cell];
        remaining -= p[cell];
        // For example, with 100 players in total and 30 moved so far, 70 remain and the difference
        // is 40.
        int64_t const difference = std::llabs(moved - remaining);
        // Moving more can only make it worse.
        if (difference > previous) return false;
        // For a row scan the position equals the step, while for the column scan it is the cell's
        // position in scan order, not the number of cells moved.
        int const s = scoreByStep ? static_cast<int>(step) : position;
        bool const valid = CheckSolution(moved, remaining, s, n, work, fixedCells, newSplit);
        // A valid division within the threshold stops the whole search; otherwise `previous` keeps
        // the unimproved difference for the next step's early stop.
        if (valid && threshold >= difference) return true;
        previous = difference;
    }
    return false;
}

bool Tolvar::CheckSolution(int64_t moved, int64_t remaining, int step, int n, int const* work, int const* fixedCells,
                           bool newSplit) {
    // A new split divides a whole region, so any division counts and only re-splits must keep both
    // sides connected.
    bool const valid = newSplit || CheckIsCoherent(work, fixedCells, n);
    int64_t const difference = std::llabs(moved - remaining);
    // The mean players per cell on each side, summed. For example, n 27 and step 8 with 90 moved
    // and 180 remaining give 90 / 9 + 180 / 18 = 20.
    float const spread = static_cast<float>(moved) / (static_cast<float>(step) + 1.0f) +
                         static_cast<float>(remaining) / (static_cast<float>(n) - (static_cast<float>(step) + 1.0f));
    // On equal difference, the division with the larger spread wins.
    if (valid && (difference < bestDifference || (difference == bestDifference && spread > bestSpread))) {
        std::copy(work, work + MaxCells, solution);
        bestDifference = difference;
        bestSpread = spread;
        parts = n == TwoCells ? 2 : 3;
        found = true;
    }
    return valid;
}

bool Tolvar::CheckIsCoherent(int const* work, int const* fixedCells, int n) {
    // Begins at the first cell this server holds. If every cell is fixed, start stays 0.
    int start = 0;
    for (int i = 0; i < n; ++i) {
        if (fixedCells[i] != 1) {
            start = i;
            break;
        }
    }
    if (!CheckIsCoherentFromStart(work, fixedCells, n, start)) return false;
    // Any cell on the other side will do, since all cells of a side reach each other if the side
    // is connected. If no held cell is on the other side, the division is rejected.
    for (int j = start + 1; j < n; ++j) {
        if (work[j] != work[start] && fixedCells[j] != 1 && CheckIsCoherentFromStart(work, fixedCells, n, j)) {
            return true;
        }
    }
    return false;
}

bool Tolvar::CheckIsCoherentFromStart(int const* work, int const* fixedCells, int n, int start) {
    // n is 8 for a 2x2x2 grid, and anything else is treated as 27.
    int const d = n == TwoCells ? 2 : 3;
    n = d * d * d;
    if (start < 0 || start >= n) return false;
    // 0 is unseen, 2 is reached but not yet expanded, 1 is expanded, and 3 is a fixed cell reached
    // but never expanded.
    int mark[MaxCells] = {};
    int const value = work[start];
    mark[start] = 2;
    // Each pass settles at least one cell, so this ends within n passes.
    bool expanded = true;
    while (expanded) {
        expanded = false;
        for (int i = 0; i < n; ++i) {
            if (mark[i] != 2) continue;
            mark[i] = 1;
            expanded = true;
            CheckSurroundingElements(i, d, n, value, mark, work, fixedCells);
        }
    }
    int reached = 0;
    int onSide = 0;
    for (int i = 0; i < n; ++i) {
        // Only expanded cells count, and start is always one of them. The side is connected when
        // these equal the held cells with start's value.
        if (mark[i] == 1) ++reached;
        if (work[i] == value && fixedCells[i] == 0) ++onSide;
        if (mark[i] == 2) std::fprintf(stderr, "Error elements is unchecked\n");
    }
    return reached == onSide;
}

void Tolvar::CheckSurroundingElements(int cell, int d, int n, int value, int* mark, int const* work,
                                      int const* fixedCells) {
    // Neighbours must stay in the same row and layer. For example, with d = 3 and cell 5, rowStart
    // is 3 and layerStart is 0, so the neighbours are 4, 8, 2 and 14.
    int const rowStart = cell - cell % d;
    int const layerStart = cell - cell % (d * d);
    int around[6];
    int count = 0;
    if (cell + 1 < rowStart + d) around[count++] = cell + 1;
    if (cell - 1 >= rowStart) around[count++] = cell - 1;
    if (cell + d < layerStart + d * d) around[count++] = cell + d;
    if (cell - d >= layerStart) around[count++] = cell - d;
    if (cell + d * d < n) around[count++] = cell + d * d;
    if (cell - d * d >= 0) around[count++] = cell - d * d;
    for (int i = 0; i < count; ++i) {
        int const k = around[i];
        if (mark[k] != 0 || work[k] != value) continue;
        // Fixed cells are reached but never expanded.
        mark[k] = fixedCells[k] == 1 ? 3 : 2;
    }
}

bool Tolvar::Partition(ControllingServer* from, ControllingServer* to, std::vector<int> twoXtwoXtwo,
                       std::vector<int> threeXthreeXthree) {
    found = false;
    // `found` is cleared first so a declined or unsearched request never reads a division from an
    // earlier call.
    if (from == nullptr || to == nullptr || from == to || from->regions.empty()) return false;
    // One region means the server has not been cut yet; several mean it holds cells of an existing
    // grid.
    if (from->regions.size() == 1) return newSplit(from, to, twoXtwoXtwo, threeXthreeXthree);
    return reSplit(from, to);
}

bool Tolvar::reSplit(ControllingServer* from, ControllingServer* to) {
    int const d = from->gridDimension;
    if (d != 2 && d != 3) {
        // Several regions but no grid to divide them on.
        DebugLog(LogType::Error, "Didt not find a way to split correct, doing nothing\n");
        return false;
    }
    int const n = d * d * d;
    int fixedCells[MaxCells];
    int population[MaxCells] = {};
    // Cells this server does not hold stay fixed at 1 with no players, so the search never counts
    // or moves them. Regions with an index outside the grid are ignored.
    std::fill(fixedCells, fixedCells + MaxCells, 1);
    for (Region const& r : from->regions) {
        if (r.gridIndex < 0 || r.gridIndex >= n) continue;
        // Populations are capped at INT_MAX so the unsigned count fits the int arrays.
        population[r.gridIndex] = static_cast<int>(std::min<unsigned int>(r.population, INT_MAX));
        fixedCells[r.gridIndex] = 0;
    }

    DebugLog(LogType::Error, "Population: ");
    for (int i = 0; i < MaxCells; ++i) std::printf("%d ", population[i]);
    std::printf("\n");
    DebugLog(LogType::Info, "Padding: ");
    for (int i = 0; i < n; ++i) std::printf("%d ", fixedCells[i]);
    std::printf("\n");

    if (d == 2) {
        // `false` makes CheckSolution require both sides to stay face-connected among the held
        // cells.
        FindBestSolution(2, fixedCells, false, population, nullptr);
    } else {
        FindBestSolution(3, fixedCells, false, nullptr, population);
    }
    if (!found) {
        DebugLog(LogType::Error, "Didt not find a way to split correct, doing nothing\n");
        return false;
    }

    DebugLog(LogType::Info, "Best solution: ");
    int64_t ones = 0;
    int64_t zeros = 0;
    for (int i = 0; i < n; ++i) {
        std::printf("%d ", solution[i]);
        (solution[i] == 1 ? ones : zeros) += population[i];
    }
    std::printf("\n");

    // The side with fewer players moves; on a tie the cells marked 0 do.
    int const moving = zeros > ones ? 1 : 0;
    for (int i = 0; i < n; ++i) {
        // Fixed cells are not held by this server and may still carry either mark in `solution`.
        if (solution[i] != moving || fixedCells[i] == 1) continue;
        auto it = std::find_if(from->regions.begin(), from->regions.end(),
                               [i](Region const& r) { return r.gridIndex == i; });
        if (it == from->regions.end()) {
            DebugLog(LogType::Error, "Error could not find region to move to new server\n");
            continue;
        }
        Region* old = &*it;
        // The moved cell keeps its box and grid index, and takes over the old cell's neighbour
        // links.
        Region* moved = to->AddRegion(old->min, old->max);
        moved->gridIndex = old->gridIndex;
        for (Region* neighbour : old->GetNeighbourList()) {
            moved->AddNeighbour(neighbour);
            old->RemoveNeighbour(neighbour->id);
        }
        from->RemoveRegion(old->id);
    }
    // The receiving server copies the history so both servers' last entries match, which Merge
    // requires before joining them.
    to->splitHistory = from->splitHistory;
    to->gridDimension = d;
    return true;
}

bool Tolvar::newSplit(ControllingServer* from, ControllingServer* to, std::vector<int> const& two,
                      std::vector<int> const& three) {
    Region& r = from->regions.front();
    DebugLog(LogType::Error, "PopulationThree: ");
    printValues(three);
    DebugLog(LogType::Error, "PopulationTwo: ");
    printValues(two);

    // A count vector is usable only with exactly one value per cell.
    bool const threeUsable = three.size() == RegionHandler::ThreeCells;
    bool const twoUsable = two.size() == RegionHandler::TwoCells;
    if (!threeUsable && !twoUsable) {
        DebugLog(LogType::Error, "ARGH ERROR did't not have corret data for split\n");
        return false;
    }

    Vector3 const size = r.max - r.min;
    // The region is only cut while it is larger than `minimumSize`, by Vector3's comparison.
    if (!(size > minimumSize)) return false;
    int populationTwo[MaxCells];
    int populationThree[MaxCells];
    copyPopulation(two, populationTwo);
    copyPopulation(three, populationThree);
    int const noneFixed[MaxCells] = {};
    // A grid side whose counts did not arrive complete is not searched.
    if (size * 0.33f > minimumSize && threeUsable) {
        FindBestSolution(3, noneFixed, true, nullptr, populationThree);
    } else if (size * 0.5f > minimumSize && twoUsable) {
        FindBestSolution(2, noneFixed, true, populationTwo, nullptr);
    }
    if (!found) return false;

    // The record keeps the box and the pre-split grid state so Merge can restore this region once
    // the whole grid is back on one server.
    splitRecords.push_back(SplitRecord{splitCounter, from->splitHistory.empty() ? -1 : from->splitHistory.back(),
                                       r.min, r.max, from->gridDimension, r.gridIndex});

    // The box is copied before the region is removed, and `r` is not used after that.
    Vector3 const origin = r.min;
    Vector3 const far = r.max;
    std::list<Region*> touching;
    // The outside neighbours are kept in `touching` so the new cells can be linked to them later.
    for (Region* n : r.GetNeighbourList()) touching.push_front(n);
    for (Region* n : touching) r.RemoveNeighbour(n->id);
    from->RemoveRegion(r.id);

    // For example, a size of (90, 90, 90) with parts 3 gives 30-unit cells.
    Vector3 const step = size * (1.0f / static_cast<float>(parts));
    DebugLog(LogType::Error, "Splitting into %d parts : ", parts);
    for (int z = 0; z < parts; ++z) {
        for (int y = 0; y < parts; ++y) {
            for (int x = 0; x < parts; ++x) {
                int const i = x + parts * y + parts * parts * z;
                Vector3 const lo = origin + Vector3(x * step.x, y * step.y, z * step.z);
                Vector3 hi = origin + Vector3((x + 1) * step.x, (y + 1) * step.y, (z + 1) * step.z);
                // The outer cells end exactly on the split region's faces, or
                // the rounding of step would open a gap to the regions beyond.
                if (x == parts - 1) hi.x = far.x;
                if (y == parts - 1) hi.y = far.y;
                if (z == parts - 1) hi.z = far.z;
                std::printf("%d ", solution[i]);
                // Cells marked 0 stay on `from`; cells marked 1 go to `to`.
                Region* cell = (solution[i] == 0 ? from : to)->AddRegion(lo, hi);
                cell->gridIndex = i;
            }
        }
    }
    std::printf("\n");

    // The candidate list ends up holding the former outside neighbours followed by all the new
    // cells, so each cell is linked to its sibling cells and to the regions around the old box.
    for (Region& cell : from->regions) touching.push_back(&cell);
    for (Region& cell : to->regions) touching.push_back(&cell);
    for (Region& cell : from->regions) FindNeighbours(&cell, touching);
    for (Region& cell : to->regions) FindNeighbours(&cell, touching);

    // Both servers end with the new split id on top of the old history and the new grid side.
    from->splitHistory.push_back(splitCounter);
    from->gridDimension = parts;
    to->splitHistory = from->splitHistory;
    to->gridDimension = parts;
    ++splitCounter;
    return true;
}

void Tolvar::FindNeighbours(Region* region, std::list<Region*> candidates) {
    if (region == nullptr) return;
    // For example, with a minimumSize of 10 the margin is 1. Boxes [0, 30] and [31.5, 60] on x
    // then still touch, because 30.5 <= 31.
    Vector3 const eps = minimumSize * 0.1f;
    Vector3 const lo = region->min - eps;
    Vector3 const hi = region->max + eps;
    for (Region* c : candidates) {
        if (c == nullptr || c == region || c->id == region->id) continue;
        Vector3 const cLo = c->min - eps;
        Vector3 const cHi = c->max + eps;
        // Overlap on all three axes is required, so boxes meeting only at an edge or a corner also
        // count.
        bool const touches = lo.x <= cHi.x && cLo.x <= hi.x && lo.y <= cHi.y && cLo.y <= hi.y && lo.z <= cHi.z &&
                             cLo.z <= hi.z;
        if (touches) region->AddNeighbour(c);
    }
}

bool Tolvar::Merge(ControllingServer* server, std::list<ControllingServer*> candidates,
                   ControllingServer** receiver, ControllingServer** donor) {
    if (server == nullptr) return false;
    ControllingServer* best = nullptr;
    for (ControllingServer* c : candidates) {
        // Only servers from the same split that lie next to each other qualify. Among them, the
        // lowest id is chosen.
        if (c == nullptr || c == server || !lastEntriesMatch(server, c) || !isNeighbours(server, c)) continue;
        if (best == nullptr || c->id < best->id) best = c;
    }
    if (best == nullptr) return false;

    // The lower id of the pair always receives, whichever server asked.
    ControllingServer* keeps = best->id < server->id ? best : server;
    ControllingServer* gives = keeps == server ? best : server;
    // The donor leaves with no history and no grid, as a server that holds nothing.
    gives->splitHistory.clear();
    gives->gridDimension = 0;
    while (!gives->regions.empty()) {
        Region& f = gives->regions.front();
        // The neighbour ids are copied first because `f` is gone after RemoveRegion.
        std::list<unsigned int> const taken = f.neighbours;
        Region* moved = keeps->AddRegion(f.min, f.max);
        moved->gridIndex = f.gridIndex;
        moved->population = f.population;
        gives->RemoveRegion(f.id);
        for (unsigned int id : taken) {
            if (moved->GetNeighbour(id) != nullptr) moved->AddNeighbour(id);
        }
    }

    int const side = keeps->gridDimension;
    if (side > 0 && !keeps->splitHistory.empty() &&
        keeps->regions.size() == static_cast<size_t>(side) * static_cast<size_t>(side) * static_cast<size_t>(side)) {
        // The whole grid is on one server again: put back the region it was cut from.
        int const grid = keeps->splitHistory.back();
        int const parent = keeps->splitHistory.size() >= 2 ? keeps->splitHistory[keeps->splitHistory.size() - 2] : -1;
        auto record = std::find_if(splitRecords.begin(), splitRecords.end(), [&](SplitRecord const& s) {
            return s.splitId == grid && s.parentSplit == parent;
        });
        if (record == splitRecords.end()) {
            // Keep the cells: without the record there is no box to put back.
            DebugLog(LogType::Error, "ARGH could not collapse regions, THIS IS BAAAADDDD #################\n");
        } else {
            keeps->splitHistory.pop_back();
            std::list<Region*> outside;
            while (!keeps->regions.empty()) {
                Region& cell = keeps->regions.front();
                for (Region* n : cell.GetNeighbourList()) {
                    // Only links to regions on other servers are carried over, each once; links
                    // between the cells being removed are not.
                    if (n->owner != keeps && std::find(outside.begin(), outside.end(), n) == outside.end()) {
                        outside.push_back(n);
                    }
                }
                keeps->RemoveRegion(cell.id);
            }
            keeps->gridDimension = record->gridDimension;
            // The restored region takes the record's box, grid index and grid side, so it can
            // later merge one level further up.
            Region* whole = keeps->AddRegion(record->min, record->max);
            whole->gridIndex = record->gridIndex;
            for (Region* n : outside) whole->AddNeighbour(n);
            splitRecords.erase(record);
        }
    }
    *receiver = keeps;
    *donor = gives;
    return true;
}

bool isNeighbours(ControllingServer const* a, ControllingServer const* b) {
    if (a == nullptr || b == nullptr) return false;
    for (Region const& ra : a->regions) {
        for (Region const& rb : b->regions) {
            Vector3 const v = ra.min - rb.min;
            int const apart = (std::fabs(v.x) > 0.1f) + (std::fabs(v.y) > 0.1f) + (std::fabs(v.z) > 0.1f);
            // Minimum corners may differ on at most one axis, with a distance under one and a half
            // times ra's x width. For example, cells of width 30 at (0,0,0) and (30,0,0) qualify
            // (30 < 45), but (0,0,0) and (30,30,0) do not.
            if (apart <= 1 && v.length() < 1.5f * (ra.max.x - ra.min.x)) return true;
        }
    }
    return false;
}
