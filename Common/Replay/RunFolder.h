#pragma once
#include "Common/Replay/ReplayTimeline.h"

#include <string>
#include <vector>

/// A run folder as the replay reads it: every server's record
/// ("record-<server>.bin") and the coordinator's split log ("splitlog.txt").
namespace RunFolder {

/// A split log larger than this is not read (a run of hours writes a few MB).
constexpr std::size_t MaxSplitLogBytes = 256u * 1024u * 1024u;

/// The record files of `folder`, sorted by name.
std::vector<std::string> recordFiles(std::string const& folder);

/// Loads the records and the split log of `folder` into `timeline`. What
/// cannot be read is noted in the timeline's problem(); a missing split log
/// only leaves the boxes out. Returns the number of record files read.
std::size_t load(std::string const& folder, ReplayTimeline& timeline);

}  // namespace RunFolder
