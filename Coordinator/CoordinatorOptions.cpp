/*
 * Declares the coordinator's command-line options with boost::program_options and checks the
 * values once they are parsed. Each option is bound to a field of CoordinatorOptions, and its
 * default_value is that field's current value, so the struct's initial values are the defaults
 * shown in help. CommandLine::parse takes makeCoordinatorOptionsDescription to build the
 * description and returns the filled struct. Validate then reports the first bad value as a
 * message, or returns an empty string when all values are acceptable.
 */
#include "Coordinator/CoordinatorOptions.h"

#include "Common/Engine/CommandLine.h"

#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

std::string CoordinatorOptions::Validate() const {
    // Both bounds are inclusive. An out-of-range port yields a message that names the port and the
    // accepted range.
    if (port < MinPort || port > MaxPort)
        return "port " + std::to_string(port) + " is outside the supported range " + std::to_string(MinPort) + "-" +
               std::to_string(MaxPort) + "\n";
    // Zero is allowed and switches the timeout off; only negative values are refused.
    if (reportTimeout < 0) return "report-timeout must be 0 (off) or more seconds\n";
    // An empty string means every checked value is acceptable.
    return std::string();
}

po::options_description makeCoordinatorOptionsDescription(CoordinatorOptions& o) {
    // Each value<T>(&o.field) writes into o when boost stores the parsed options. o must therefore
    // outlive the description and the parse.
    po::options_description desc("Allowed options");
    desc.add_options()
        ("help", "produce help message")
        ("port", po::value<int>(&o.port)->default_value(o.port), "set coordinator server port")
        ("spawnType", po::value<int>(&o.spawnType)->default_value(o.spawnType), "game spawn type 0:plane 1:even 2:point")
        ("numberOfPlayers", po::value<uint32_t>(&o.numberOfPlayers)->default_value(o.numberOfPlayers),
         "number of players to spawn when even chosen ( the number of elements in the grid )")
        ("timelimit", po::value<int>(&o.timelimit)->default_value(o.timelimit),
         "exit after <timelimit> minutes, default (0) is no timeout")
        ("configfile", po::value<std::string>(&o.configfile)->default_value(o.configfile),
         "config file for server regions LEGACY NOT USED ANYMORE")
        ("splitlog", po::value<std::string>(&o.splitlog)->default_value(o.splitlog),
         "used to specify the log filere where the splits should be written to")
        ("hi-cpu", po::value<uint32_t>(&o.hiCpu)->default_value(o.hiCpu), "Overloaded cpu limit in percent.")
        ("low-cpu", po::value<uint32_t>(&o.lowCpu)->default_value(o.lowCpu), "Underloaded cpu limit in percent.")
        ("avg-cpu", po::value<uint32_t>(&o.avgCpu)->default_value(o.avgCpu), "Average cpu limit in percent.")
        ("split-technique", po::value<uint32_t>(&o.splitTechnique)->default_value(o.splitTechnique),
         "Splitting tecnique, 0: Matrix 1:Tolvar")
        ("split-dimension", po::value<int>(&o.splitDimension)->default_value(o.splitDimension),
         "Matrix Split dimension ( 0:x 1:y 2:x )")
        ("split-threshold", po::value<int>(&o.splitThreshold)->default_value(o.splitThreshold), "Tolvar split threshold")
        ("stats", po::value<std::string>(&o.stats)->default_value(o.stats), "log to this file")
        ("log", po::value<bool>(&o.log)->default_value(o.log), "enable logging")
        ("report-timeout", po::value<int>(&o.reportTimeout)->default_value(o.reportTimeout),
         "seconds without a load report after which a server is taken as gone and its regions handed on, 0: never")
        ("recover-map", po::value<bool>(&o.recoverMap)->default_value(o.recoverMap),
         "start from the last map of the split log (a restarted coordinator) instead of giving the world to "
         "server 0")
        ("secret-file", po::value<std::string>(&o.secretFile)->default_value(o.secretFile),
         "file holding the cluster secret (every server's the same): game servers' logins prove it, strangers "
         "are refused; default (none) is no check");
    // The description still refers to o's fields, so it has to be used while o is alive.
    return desc;
}

CoordinatorOptions parseCoordinatorOptions(int argc, char const* const argv[]) {
    // The description is built through the factory, so each parse binds to the options object that
    // CommandLine::parse creates and returns.
    return CommandLine::parse<CoordinatorOptions>(argc, argv, &makeCoordinatorOptionsDescription);
}
