#pragma once
#include "Common/Math/Vector3.h"

/// True when the closed boxes [minA, maxA] and [minB, maxB] overlap; boxes
/// that only share a face, an edge or a corner overlap too.
bool boxesCollide(Vector3 const& minA, Vector3 const& maxA, Vector3 const& minB, Vector3 const& maxB);
