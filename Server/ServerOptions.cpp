/*
 * Describes the server's command line to boost::program_options and checks the values it yields.
 * Each option is bound by pointer to a field of one ServerOptions object. Its default is whatever
 * that field holds when the table is built, so the member initialisers act as the defaults. The
 * visible table and the hidden one are built separately and joined only for parsing, so the test
 * aids are accepted without appearing among the allowed options. Validate runs its checks in a
 * fixed order and reports only the first that fails.
 */
#include "Server/ServerOptions.h"

#include "Common/Engine/CommandLine.h"

#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

// Example: port 40000 gives the line "port 40000 is outside the supported range 1-32767". An empty
// string means every check passed.
std::string ServerOptions::Validate() const {
    if (port < MinPort || port > MaxPort)
        return "port " + std::to_string(port) + " is outside the supported range " + std::to_string(MinPort) +
               "-" + std::to_string(MaxPort) + "\n";
    if (serverId < 0) return "server-id " + std::to_string(serverId) + " must not be negative\n";
    // Written as a negated comparison so that a NaN radius, for which every comparison is false,
    // is refused as well.
    if (!(interestRadius >= 0.0f)) return "interest-radius must not be negative\n";
    // The load source is matched exactly and case-sensitively; only these two spellings pass.
    if (load != "console" && load != "measured")
        return "load must be console or measured, not " + load + "\n";
    if (busyTickMs < 0 || busyTickMs > 1000) return "busy-tick-ms must be 0 to 1000\n";
    return std::string();
}

po::options_description makeServerOptionsDescription(ServerOptions& o) {
    po::options_description desc("Allowed options");
    desc.add_options()
        ("help", "produce help message")
        ("port", po::value<int>(&o.port)->default_value(o.port), "set game server port")
        ("server-id", po::value<int>(&o.serverId)->default_value(o.serverId), "game server id")
        ("timelimit", po::value<int>(&o.timelimit)->default_value(o.timelimit),
         "exit after <timelimit> minutes, default (0) is no timeout")
        ("configfile", po::value<std::string>(&o.configfile)->default_value(o.configfile),
         "config file for server regions  LEGACY NOT USED ANYMORE")
        ("enable-console", po::value<bool>(&o.enableConsole)->default_value(o.enableConsole),
         "if the interactive console is enabled")
        ("coord-host", po::value<std::string>(&o.coordHost)->default_value(o.coordHost),
         "which address coordinator is listening on")
        ("coord-port", po::value<std::string>(&o.coordPort)->default_value(o.coordPort),
         "which port the coordinator is listening on")
        ("collide-all", po::value<bool>(&o.collideAll)->default_value(o.collideAll),
         "should projectiles collide with projectiles")
        ("stats", po::value<std::string>(&o.stats)->default_value(o.stats), "log to this file")
        ("log", po::value<bool>(&o.log)->default_value(o.log), "enable logging")
        ("interest-radius", po::value<float>(&o.interestRadius)->default_value(o.interestRadius),
         "clients hear only of objects within this distance of their ship, default (0) is everything")
        ("secret-file", po::value<std::string>(&o.secretFile)->default_value(o.secretFile),
         "file holding the cluster secret (the coordinator's and every server's the same): logins to the "
         "coordinator and between servers prove it, strangers are refused; default (none) is no check")
        ("load", po::value<std::string>(&o.load)->default_value(o.load),
         "where the CPU-load figure comes from: console (the console commands set it) or measured (the share "
         "of the 33 ms tick period the main thread's ticks and the I/O thread spend as thread CPU time, the "
         "larger, over about 2 s; a console command overrides it until the next measurement)")
        ("record", po::value<std::string>(&o.record)->default_value(o.record),
         "append ten times a second the state of every object this server is master of to this file (for "
         "Veltra --replay), default (none) is no record");
    return desc;
}

// Kept apart from makeServerOptionsDescription so busy-tick-ms is parsed but not listed with the
// allowed options; it binds to the same ServerOptions object.
po::options_description makeHiddenServerOptionsDescription(ServerOptions& o) {
    po::options_description desc("Hidden options");
    desc.add_options()("busy-tick-ms", po::value<int>(&o.busyTickMs)->default_value(o.busyTickMs),
                       "every tick burns this many ms of CPU time (tests)");
    return desc;
}

ServerOptions parseServerOptions(int argc, char const* const argv[]) {
    // CommandLine::parse hands in the object to fill, and both tables are built over that same
    // object, so visible and hidden options store into one ServerOptions.
    return CommandLine::parse<ServerOptions>(argc, argv, [](ServerOptions& options) {
        po::options_description all = makeServerOptionsDescription(options);
        all.add(makeHiddenServerOptionsDescription(options));
        return all;
    });
}
