#pragma once
#include "Common/Network/DefaultPorts.h"

#include <boost/program_options/options_description.hpp>

#include <string>

/// The server's command line, with the defaults in one place.
struct ServerOptions {
    bool help = false;
    int port = DefaultPorts::Server;  ///< TCP and UDP port
    int serverId = 0;
    int timelimit = 0;  ///< minutes; 0 or less means no limit
    std::string configfile = "server_config.cfg";  ///< accepted, never read
    bool enableConsole = true;
    std::string coordHost = "127.0.0.1";
    std::string coordPort = std::to_string(DefaultPorts::Coordinator);
    bool collideAll = false;
    std::string stats = "log.csv";
    bool log = true;
    /// Clients hear only of objects within this distance of their ship
    /// (with some hysteresis); 0 sends everything to everyone.
    float interestRadius = 0.0f;
    /// File whose bytes are the cluster secret that game servers' logins
    /// prove; empty: none, logins as they come.
    std::string secretFile;
    /// Where the CPU-load figure comes from: "console" (the console commands
    /// and fake-CPU mode set it) or "measured" (the share of the tick period
    /// the main and I/O threads spend, which the console overrides until the
    /// next measurement).
    std::string load = "console";
    /// Where ten records a second of this server's objects are appended;
    /// empty: none.
    std::string record;
    /// Test aid, not in the help: every tick also burns this many ms of the
    /// main thread's CPU time, to make a server busy on purpose.
    int busyTickMs = 0;

    /// Ports travel as signed 16-bit values in the network layer, and object ids
    /// and qports are built from the id, so both have a supported range.
    static constexpr int MinPort = 1;
    static constexpr int MaxPort = 32767;

    /// Empty if the values can be used, otherwise a diagnostic line ending in "\n".
    std::string Validate() const;
};

/// The option table ("Allowed options"), storing into `options` on notify.
/// `options` must outlive the returned description's use in a parse.
boost::program_options::options_description makeServerOptionsDescription(ServerOptions& options);

/// The options left out of the help text (test aids), storing into `options`.
boost::program_options::options_description makeHiddenServerOptionsDescription(ServerOptions& options);

/// Parses a command line (the table and the hidden options); options not in
/// them are ignored. Throws
/// boost::program_options::error for a value of the wrong type.
ServerOptions parseServerOptions(int argc, char const* const argv[]);
