#pragma once
#include "Common/Gamelogic/SpawnArea.h"
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <functional>

/// The game-wide settings more than one part reads: the CPU-load borders of
/// load balancing, the team scores and the spawn settings. Main thread only.
class General {
public:
    /// The process's settings, created on first use, never destroyed.
    static General* getInstance();

    /// Sets the spawn type and areas of both teams and the expected number of
    /// players (which sizes the even grid). Only the coordinator calls it.
    void setSpwanType(spwanType::spwanType type, unsigned int players);

    /// The start point for a new or respawning player of that team.
    Vector3 redStart();
    Vector3 blueStart();

    /// A point in the box around center: random on a 0.01 grid in the
    /// upper-inclusive box (random true; a non-zero seed reseeds the C library
    /// generator), or the lower corner of grid cell number `seed` (random false).
    Vector3 getStartingPointWithin(Vector3 center, Vector3 size, bool random, int seed);

    /// The centre of the first region this server controls; (0, 0, 0) when
    /// none, and always in the coordinator and the client.
    Vector3 getCenterOfCurrentRegion() const;

    /// True when the box [min, max] overlaps either team's spawn area.
    bool spawnIntersectWithBox(Vector3 min, Vector3 max) const;

    /// The server's region handler supplies its first region's centre here.
    /// Empty (the default): (0, 0, 0).
    void setRegionCenterSource(std::function<Vector3()> source) { regionCenterSource = std::move(source); }
    /// Where the even grid takes its player count from: the server counts its
    /// player list. Empty (the default): `numberOfPlayers`.
    void setPlayerCountSource(std::function<unsigned int()> source) { playerCountSource = std::move(source); }

    uint32_t overloadedCPUBorder = 90;
    uint32_t underloadedCPUBorder = 10;
    uint32_t averageloadedCPUBorder = 40;
    int32_t redTeamScore = 0;
    int32_t blueTeamScore = 0;
    bool randomSeeded = false;
    spwanType::spwanType spawnType = spwanType::Point;
    SpawnArea redSpawn;
    SpawnArea blueSpawn;
    uint32_t numberOfPlayers = 2;
    int32_t blueSeed = 0;  ///< grid cell counter of the blue team
    int32_t redSeed = 1;   ///< grid cell counter of the red team

private:
    General() = default;

    Vector3 startFor(SpawnArea const& area, int32_t& seed);
    Vector3 randomPointWithin(Vector3 const& center, Vector3 const& size, int seed);
    Vector3 gridPointWithin(Vector3 const& center, Vector3 const& size, int seed) const;

    std::function<Vector3()> regionCenterSource;
    std::function<unsigned int()> playerCountSource;
};
