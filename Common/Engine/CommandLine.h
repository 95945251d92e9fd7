#pragma once
#include "Common/Debug/Debug.h"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <iostream>
#include <optional>
#include <string>

/// The command line every program shares the handling of: a table of options
/// made by `describe(Options&)`, unknown options ignored, "help" printing the
/// table and ending with status 1, unusable values reported and ending with 1.
namespace CommandLine {

/// Parses a command line into a fresh Options; options not in the table are
/// ignored and `help` says whether "help" was given. Throws
/// boost::program_options::error for a value of the wrong type.
template <class Options, class Describe>
Options parse(int argc, char const* const argv[], Describe describe) {
    namespace po = boost::program_options;
    Options options;
    po::options_description desc = describe(options);
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
    po::notify(vm);
    options.help = vm.count("help") > 0;
    return options;
}

/// The exit status when the program must not start: 1 after printing the
/// option table for "help", or 1 after the diagnostic of `Validate()`.
/// Empty when it may start.
template <class Options, class Describe>
std::optional<int> refusal(Options const& options, Describe describe) {
    if (options.help) {
        Options unused;
        std::cout << describe(unused) << "\n";
        std::cout.flush();
        return 1;
    }
    const std::string invalid = options.Validate();
    if (!invalid.empty()) {
        DebugPrint("%s", invalid.c_str());
        return 1;
    }
    return std::nullopt;
}

}  // namespace CommandLine
