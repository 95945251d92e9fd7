#pragma once
#include "Common/Network/DefaultPorts.h"

#include <boost/program_options/options_description.hpp>

#include <cstdint>
#include <string>

/// The coordinator's command line, with the defaults in one place.
struct CoordinatorOptions {
    bool help = false;
    int port = DefaultPorts::Coordinator;  ///< TCP listener and UDP socket
    int spawnType = 0;  ///< 0 plane, 1 even, 2 point
    uint32_t numberOfPlayers = 100;  ///< cells of the even spawn grid
    int timelimit = 0;  ///< minutes; 0 or less means no limit
    std::string configfile = "server_config.cfg";  ///< accepted, never read
    std::string splitlog = "splitlog.txt";
    uint32_t hiCpu = 90;   ///< overloaded border, percent
    uint32_t lowCpu = 20;  ///< underloaded border, percent
    uint32_t avgCpu = 40;  ///< average border, percent
    uint32_t splitTechnique = 1;  ///< 0 Matrix, anything else Tolvar
    int splitDimension = 0;       ///< Matrix axis: 0 x, 1 y, 2 z
    int splitThreshold = 0;       ///< Tolvar's acceptable population difference
    std::string stats = "log.csv";
    bool log = true;
    /// Seconds without a load report after which a server is taken as gone; 0: never.
    int reportTimeout = 5;
    /// Start from the last map of the split log instead of an empty world.
    bool recoverMap = false;
    /// File whose bytes are the cluster secret that game servers' logins
    /// prove; empty: none, logins as they come.
    std::string secretFile;

    /// Ports travel as signed 16-bit values in the network layer.
    static constexpr int MinPort = 1;
    static constexpr int MaxPort = 32767;

    /// Empty if the values can be used, otherwise a diagnostic line ending in "\n".
    std::string Validate() const;
};

/// The option table ("Allowed options"), storing into `options` on notify.
/// `options` must outlive the returned description's use in a parse.
boost::program_options::options_description makeCoordinatorOptionsDescription(CoordinatorOptions& options);

/// Parses a command line; options not in the table are ignored. Throws
/// boost::program_options::error for a value of the wrong type.
CoordinatorOptions parseCoordinatorOptions(int argc, char const* const argv[]);
