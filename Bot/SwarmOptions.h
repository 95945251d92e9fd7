#pragma once
#include "Bot/BotOptions.h"
#include "Bot/Pilot.h"

#include <boost/program_options/options_description.hpp>

#include <cstddef>
#include <string>
#include <vector>

/// Veltra_swarm's command line: the headless player's options, applied to
/// every player, and how many players to drive.
struct SwarmOptions {
    SwarmOptions();

    bool help = false;
    BotOptions bot;             ///< every player's settings; `pattern` may list several
    unsigned int players = 10;  ///< players to log in
    float ramp = 50.0f;         ///< logins per second
    double report = 5.0;        ///< seconds between swarm lines; 0: only at the end
    bool perPlayer = false;     ///< each player's summary line at the end
    unsigned int fireEvery = 0; ///< every n-th player fires (0: as --fire says)
    unsigned int udpQueue = 2048;  ///< UDP events each player keeps between two frames
    double positions = 0.0;     ///< seconds between each player's position line; 0: none

    static constexpr unsigned int MaxPlayers = 20000;

    /// The patterns of `bot.pattern`, a comma-separated list handed out in
    /// turn; false with `error` set when one is unknown.
    bool patterns(std::vector<std::string>& out, std::string& error) const;
    /// Player `index`'s pilot (0-based): its pattern from the list, firing.
    Pilot::Config pilotFor(unsigned int index) const;
    /// Empty if the values can be used, otherwise a diagnostic line ending in "\n".
    std::string Validate() const;
};

boost::program_options::options_description makeSwarmOptionsDescription(SwarmOptions& options);

/// Parses a command line; options not in the table are ignored.
SwarmOptions parseSwarmOptions(int argc, char const* const argv[]);
