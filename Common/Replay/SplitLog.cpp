/*
 * Parses the split log line by line as a small state machine: the separator opens a block, the
 * next line must be its time, a tab line sets the current server, and a double-tab line adds a
 * region to it. The first bad line stops parsing with its line number; blocks already closed stay
 * in the result, the open one is dropped.
 */
#include "Common/Replay/SplitLog.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace SplitLog {

namespace {

constexpr char const* Separator = "########";
/// Region corners lie in the world (±1000), with room for rounding.
constexpr float WorldBound = 1001.0f;

std::optional<uint64_t> number(std::string const& text) {
    // Digits only, so no sign or space gets through; a 20-digit value over the 64-bit range comes
    // back from strtoull as its maximum, which every caller's 32-bit check rejects.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::optional<Vector3> corner(std::string const& text) {
    float x = 0, y = 0, z = 0;
    int used = 0;
    // %n counts the characters consumed, so trailing text after the closing bracket fails the
    // match.
    if (std::sscanf(text.c_str(), "(%f,%f,%f)%n", &x, &y, &z, &used) != 3 || used != static_cast<int>(text.size()))
        return std::nullopt;
    for (float v : {x, y, z})
        if (!std::isfinite(v) || std::fabs(v) > WorldBound) return std::nullopt;
    return Vector3(x, y, z);
}

/// "<region id> (x,y,z) (x,y,z) <population>", with or without a trailing space.
std::optional<Region> region(std::string const& line, uint32_t serverId) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        // Runs of spaces give no empty fields, so a trailing space is harmless.
        if (c == ' ') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(field);
    if (fields.size() != 4) return std::nullopt;
    auto id = number(fields[0]);
    auto min = corner(fields[1]);
    auto max = corner(fields[2]);
    auto population = number(fields[3]);
    if (!id || !min || !max || !population || *id > UINT32_MAX || *population > UINT32_MAX) return std::nullopt;
    // A region whose min exceeds its max on any axis is refused.
    if (min->x > max->x || min->y > max->y || min->z > max->z) return std::nullopt;
    return Region{serverId, static_cast<uint32_t>(*id), *min, *max, static_cast<uint32_t>(*population)};
}

}  // namespace

Parsed parse(std::string const& text) {
    Parsed result;
    bool inBlock = false, expectTime = false, haveServer = false;
    uint32_t server = 0;
    Block block;
    std::size_t lineNumber = 0;
    // Returns everything parsed so far with the problem; the open block is not added.
    auto fail = [&](std::string const& what) {
        result.problem = "line " + std::to_string(lineNumber) + ": " + what;
        return result;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        // Checked before the line is copied.
        if (end - at > MaxLineBytes) return fail("a line of more than " + std::to_string(MaxLineBytes) + " bytes");
        const std::string line = text.substr(at, end - at);
        // For a last line without a newline this moves past the end and ends the loop.
        at = end + 1;
        if (line == Separator) {
            // Two separators in a row leave the first map without its time.
            if (expectTime) return fail("a map without its time line");
            if (inBlock) result.blocks.push_back(std::move(block));
            block = Block();
            inBlock = expectTime = true;
            haveServer = false;
            continue;
        }
        if (!inBlock) return fail("text before the first map");
        if (expectTime) {
            auto time = number(line);
            if (!time || *time > UINT32_MAX) return fail("expected the map's synced time in ms");
            block.syncedTimeMs = static_cast<int64_t>(*time);
            expectTime = false;
            continue;
        }
        // Two tabs are tested before one, since a region line also starts with a tab.
        if (line.rfind("\t\t", 0) == 0) {
            if (!haveServer) return fail("a region before any server");
            auto r = region(line.substr(2), server);
            if (!r) return fail("not a region line");
            block.regions.push_back(*r);
            continue;
        }
        if (line.rfind('\t', 0) == 0) {
            auto id = number(line.substr(1));
            if (!id || *id > UINT32_MAX) return fail("not a server line");
            server = static_cast<uint32_t>(*id);
            haveServer = true;
            continue;
        }
        return fail("not a line of a region map");
    }
    // A block is kept at the end only once its time line was read.
    if (inBlock && !expectTime) result.blocks.push_back(std::move(block));
    return result;
}

}  // namespace SplitLog
