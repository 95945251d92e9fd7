#pragma once
#include "Common/Math/Vector3.h"
#include "Coordinator/Evaluator/Evaluator.h"

#include <cstdint>

namespace Dimension {
/// The axis Matrix halves regions along; any other value acts as Z.
enum Dimension : int32_t {
    X = 0,
    Y = 1,
    Z = 2,
};
}  // namespace Dimension

/// The world as a row of slabs along one axis: a split halves a server's slab
/// and gives the upper half away, a merge joins two adjacent slabs. Each
/// slab's neighbours are the slabs directly before and after it. Populations
/// are not used. A server is expected to hold one slab; only its first region
/// takes part.
class Matrix : public Evaluator {
public:
    explicit Matrix(int dimension);

    bool Merge(ControllingServer* server, std::list<ControllingServer*> candidates, ControllingServer** receiver,
               ControllingServer** donor) override;
    /// Declines when `from` holds no region; never otherwise.
    bool Partition(ControllingServer* from, ControllingServer* to, std::vector<int> twoXtwoXtwo,
                   std::vector<int> threeXthreeXthree) override;
    /// Sorts the candidates along the axis (stable) and makes the ones just
    /// before and after `region` its only neighbours.
    void FindNeighbours(Region* region, std::list<Region*> candidates) override;

    Dimension::Dimension dimension;

private:
    float& along(Vector3& v) const;
    float along(Vector3 const& v) const;
};
