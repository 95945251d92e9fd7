/*
 * Builds the graphical client's boost::program_options table, binding each option straight into a
 * ClientOptions field.
 */
#include "GUIClient/ClientOptions.h"

#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

po::options_description makeClientOptionsDescription(ClientOptions& options) {
    po::options_description desc("Allowed options");
    // Each default is read from the field it binds to, so the struct's initialisers stay the only
    // defaults, and parsing writes back into the same object. The help option takes no value.
    desc.add_options()
        ("help", "produce help message")
        ("host", po::value<std::string>(&options.host)->default_value(options.host), "set game server host")
        ("port", po::value<std::string>(&options.port)->default_value(options.port), "set game server port")
        ("udp-timeout", po::value<unsigned int>(&options.udpTimeout)->default_value(options.udpTimeout),
         "exit if no packets received within this timout")
        ("replay", po::value<std::string>(&options.replay)->default_value(options.replay),
         "play back the run recorded in this run folder (record-*.bin, splitlog.txt) instead of joining a game");
    return desc;
}
