#pragma once
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <string>
#include <vector>

/// The coordinator's split log as the replay reads it: a block per change of
/// the region map. Each block is the line "########", the synced time in ms,
/// then per server a line with a tab and its id, and per region of it a line
/// with two tabs, the region id, its corners "(x,y,z)" and its population.
namespace SplitLog {

/// Lines longer than this are not the coordinator's: the file is damaged.
constexpr std::size_t MaxLineBytes = 4096;

struct Region {
    uint32_t serverId = 0;
    uint32_t regionId = 0;
    Vector3 min, max;
    uint32_t population = 0;
};

/// One map of the world: every region with its server, from `syncedTimeMs` on.
struct Block {
    int64_t syncedTimeMs = 0;
    std::vector<Region> regions;
};

struct Parsed {
    std::vector<Block> blocks;
    /// Empty, or "<line>: <what>" for the first line that is not of a map;
    /// the blocks before it are kept, the one it is in is dropped.
    std::string problem;
};

/// Parses the text of a split log. A last line without its newline (the
/// coordinator may be writing) is read like the others; a last block
/// without its time line is left out.
Parsed parse(std::string const& text);

}  // namespace SplitLog
