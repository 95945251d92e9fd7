/*
 * Finds a folder's record files, reads each into the timeline, then reads and parses the split
 * log. Every failure becomes a timeline problem instead of stopping the load, so a partly damaged
 * folder still plays.
 */
#include "Common/Replay/RunFolder.h"

#include "Common/Replay/SplitLog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace RunFolder {

std::vector<std::string> recordFiles(std::string const& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overloads end the scan quietly on an unreadable folder or entry, keeping what
    // was found.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // "record-" and ".bin" take 11 characters, so at least one must lie between them.
        if (name.rfind("record-", 0) == 0 && name.size() > 11 && name.compare(name.size() - 4, 4, ".bin") == 0 &&
            it->is_regular_file(error))
            files.push_back(it->path().string());
    }
    // Sorting by path gives a fixed load order.
    std::sort(files.begin(), files.end());
    return files;
}

std::size_t load(std::string const& folder, ReplayTimeline& timeline) {
    const std::vector<std::string> files = recordFiles(folder);
    if (files.empty()) timeline.addProblem(folder + ": no record-*.bin files");
    for (std::string const& path : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            timeline.addProblem(path + ": cannot be opened");
            continue;
        }
        timeline.addRecords(in, fs::path(path).filename().string());
    }
    const fs::path splitLog = fs::path(folder) / "splitlog.txt";
    std::error_code error;
    // The size is checked before the whole file is read into memory.
    const auto size = fs::file_size(splitLog, error);
    if (error) {
        timeline.addProblem(splitLog.string() + ": cannot be read, no region boxes");
    } else if (size > MaxSplitLogBytes) {
        timeline.addProblem(splitLog.string() + ": larger than " + std::to_string(MaxSplitLogBytes) +
                            " bytes, no region boxes");
    } else {
        std::ifstream in(splitLog, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SplitLog::Parsed parsed = SplitLog::parse(text);
        if (!parsed.problem.empty()) timeline.addProblem("splitlog.txt: " + parsed.problem);
        // Blocks parsed before a bad line are still used.
        timeline.setSplitLog(std::move(parsed.blocks));
    }
    return files.size();
}

}  // namespace RunFolder
