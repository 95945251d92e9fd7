#pragma once
// Reading the statistics file a program writes once a second: the values of
// one column, by its header name.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltra_test {

/// The values of column `name`, one per complete row after a header row
/// (a row starting with "Timestamp"); cells are trimmed of spaces. Empty if
/// the file or the column is missing.
inline std::vector<long long> statisticsColumn(std::string const& path, std::string const& name) {
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::vector<long long> values;
    int column = -1;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> cells;
        std::stringstream line(text.substr(start, end - start));
        for (std::string cell; std::getline(line, cell, ',');) {
            const size_t first = cell.find_first_not_of(' ');
            const size_t last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        if (!cells.empty() && cells[0] == "Timestamp") {
            column = -1;
            for (size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == name) column = static_cast<int>(i);
        } else if (column >= 0 && static_cast<size_t>(column) < cells.size()) {
            values.push_back(std::strtoll(cells[static_cast<size_t>(column)].c_str(), nullptr, 10));
        }
    }
    return values;
}

}  // namespace veltra_test
