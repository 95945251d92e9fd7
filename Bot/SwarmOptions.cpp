/*
 * Extends one bot's options with swarm-wide ones. The bot's pattern becomes a comma-separated list
 * that `patterns` checks. `pilotFor` gives each player index a copy of the bot options with one
 * pattern and its firing flag, then turns it into a pilot config. `Validate` checks the list, then
 * the bot options using the first pattern, then the swarm ranges. The option table adds the swarm
 * options after the bot's, bound to the fields with their current values as defaults.
 */
#include "Bot/SwarmOptions.h"

#include "Common/Engine/CommandLine.h"

#include <boost/program_options/value_semantic.hpp>

#include <cmath>
#include <sstream>

namespace po = boost::program_options;

SwarmOptions::SwarmOptions() {
    // Controls go out every 50 ms: 20 frames a second are all a player needs.
    bot.fps = 20.0f;
    bot.name = "swarm";
}

bool SwarmOptions::patterns(std::vector<std::string>& out, std::string& error) const {
    out.clear();
    std::stringstream stream(bot.pattern);
    std::string item;
    // Items are not trimmed, so "idle, orbit" fails on " orbit". "a,,b" fails on an empty item, an
    // empty string yields no items, and a trailing comma adds nothing.
    while (std::getline(stream, item, ',')) {
        Pilot::Pattern unused;
        if (!Pilot::parsePattern(item, unused)) {
            error = "unknown pattern '" + item + "' (idle, fly-to, orbit, wander)\n";
            return false;
        }
        out.push_back(item);
    }
    if (out.empty()) {
        error = "pattern must name at least one of idle, fly-to, orbit, wander\n";
        return false;
    }
    return true;
}

Pilot::Config SwarmOptions::pilotFor(unsigned int index) const {
    std::vector<std::string> list;
    std::string error;
    BotOptions one = bot;
    // Round robin: with "orbit,wander", players 0 and 2 orbit and player 1 wanders. If the list
    // does not parse, the pattern stays as given.
    if (patterns(list, error)) one.pattern = list[index % list.size()];
    // With fireEvery 3, players 0, 3, 6… fire and the rest do not, whatever --fire says. With 0,
    // the bot's own fire setting applies to all players.
    if (fireEvery != 0) one.fire = index % fireEvery == 0;
    Pilot::Config config;
    one.pilotConfig(config, error);
    return config;
}

std::string SwarmOptions::Validate() const {
    std::vector<std::string> list;
    std::string error;
    if (!patterns(list, error)) return error;
    BotOptions one = bot;
    // Only the first pattern goes through the bot's checks; `patterns` has already parsed the
    // others.
    one.pattern = list.front();
    const std::string botError = one.Validate();
    if (!botError.empty()) return botError;
    if (players == 0 || players > MaxPlayers) return "players must be 1 to 20000\n";
    // Written as !(x > 0) so that NaN also fails; isfinite rejects infinity.
    if (!(ramp > 0.0f) || !std::isfinite(ramp)) return "ramp must be above 0 logins per second\n";
    if (!(report >= 0.0) || !std::isfinite(report)) return "report must be 0 or more seconds\n";
    if (udpQueue < 16 || udpQueue > 50000) return "udp-queue must be 16 to 50000\n";
    // Either exactly 0 or at least 0.1: a value of 0.05 is rejected.
    if (!(positions == 0.0 || positions >= 0.1) || !std::isfinite(positions))
        return "positions must be 0 (none) or at least 0.1 seconds\n";
    return std::string();
}

po::options_description makeSwarmOptionsDescription(SwarmOptions& o) {
    po::options_description desc = makeBotOptionsDescription(o.bot);
    desc.add_options()
        ("players", po::value<unsigned int>(&o.players)->default_value(o.players), "players to drive")
        ("ramp", po::value<float>(&o.ramp)->default_value(o.ramp), "logins per second")
        ("report", po::value<double>(&o.report)->default_value(o.report),
         "seconds between swarm lines, 0 only at the end")
        ("per-player", po::value<bool>(&o.perPlayer)->default_value(o.perPlayer),
         "print every player's summary line at the end")
        ("fire-every", po::value<unsigned int>(&o.fireEvery)->default_value(o.fireEvery),
         "every n-th player fires (0: all or none, as --fire says)")
        ("udp-queue", po::value<unsigned int>(&o.udpQueue)->default_value(o.udpQueue),
         "UDP messages each player keeps between two frames")
        ("positions", po::value<double>(&o.positions)->default_value(o.positions),
         "seconds between the lines saying where each player is and its master, 0 for none");
    return desc;
}

SwarmOptions parseSwarmOptions(int argc, char const* const argv[]) {
    return CommandLine::parse<SwarmOptions>(argc, argv, &makeSwarmOptionsDescription);
}
