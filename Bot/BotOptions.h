#pragma once
#include "Bot/Pilot.h"
#include "Common/Network/DefaultPorts.h"

#include <boost/program_options/options_description.hpp>

#include <string>

/// The headless player's command line, with the defaults in one place.
struct BotOptions {
    bool help = false;
    std::string host = "127.0.0.1";
    std::string port = std::to_string(DefaultPorts::Server);
    std::string name = "Unnamed Client";
    std::string pattern = "wander";
    std::string target = "0,0,0";           ///< x,y,z of fly-to and orbit
    std::string route;                      ///< "seconds:x,y,z;...": later targets
    float radius = 100.0f;                  ///< orbit radius
    std::string box = "-200,-200,-200,200,200,200";  ///< wander box: min x,y,z then max x,y,z
    bool fire = false;
    double duration = 0.0;  ///< seconds; 0: until the network ends the bot
    std::string team = "any";
    float fps = 60.0f;
    unsigned int seed = 0;  ///< 0: from the process id
    /// Seconds without a datagram from any server before the bot ends.
    unsigned int udpTimeout = 15;

    /// Highest frame rate taken; the scheduler works in whole milliseconds.
    static constexpr float MaxFps = 500.0f;

    /// The pilot's settings from the text options; fills `error` and returns
    /// false when one cannot be read.
    bool pilotConfig(Pilot::Config& out, std::string& error) const;
    /// Empty if the values can be used, otherwise a diagnostic line ending in "\n".
    std::string Validate() const;
};

boost::program_options::options_description makeBotOptionsDescription(BotOptions& options);

/// Parses a command line; options not in the table are ignored. Throws
/// boost::program_options::error for a value of the wrong type.
BotOptions parseBotOptions(int argc, char const* const argv[]);
