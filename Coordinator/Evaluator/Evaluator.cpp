/*
 * The base technique's defaults: Merge and Partition return false and change nothing, and
 * FindNeighbours leaves links as they are.
 */
#include "Coordinator/Evaluator/Evaluator.h"

bool Evaluator::Merge(ControllingServer*, std::list<ControllingServer*>, ControllingServer**, ControllingServer**) {
    return false;
}

bool Evaluator::Partition(ControllingServer*, ControllingServer*, std::vector<int>, std::vector<int>) { return false; }

void Evaluator::FindNeighbours(Region*, std::list<Region*>) {}
