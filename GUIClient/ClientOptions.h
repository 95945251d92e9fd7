#pragma once
#include "Common/Network/DefaultPorts.h"

#include <boost/program_options/options_description.hpp>

#include <string>

/// The graphical client's command line, with the defaults in one place.
struct ClientOptions {
    bool help = false;
    std::string host = "127.0.0.1";
    std::string port = std::to_string(DefaultPorts::Client);
    /// Accepted and handed on, not used: the UDP silence limit is fixed at 15 s.
    unsigned int udpTimeout = 10;
    /// A run folder to play back instead of joining a game; empty: play.
    std::string replay;

    /// Every value the table takes can be used.
    std::string Validate() const { return std::string(); }
};

boost::program_options::options_description makeClientOptionsDescription(ClientOptions& options);
