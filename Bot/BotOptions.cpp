/*
 * Turns the bot's text options into checked values. A reader for comma-separated numbers backs
 * pilotConfig, which builds the pilot's target, timed route and wander box. Validate checks the
 * numeric and team options first and then reuses pilotConfig for the rest.
 * makeBotOptionsDescription binds every option to a field of one BotOptions and shows that field's
 * current value as the default. parseBotOptions hands that table to the shared command-line
 * parser.
 */
#include "Bot/BotOptions.h"

#include "Common/Engine/CommandLine.h"

#include <boost/program_options/value_semantic.hpp>

#include <cmath>
#include <sstream>
#include <vector>

namespace po = boost::program_options;

namespace {
/// Exactly `count` finite numbers separated by commas.
bool parseNumbers(std::string const& text, size_t count, std::vector<float>& out) {
    // Cleared first, so on success out holds only this text's numbers; an empty text yields no
    // items and passes only when count is 0.
    out.clear();
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        try {
            size_t used = 0;
            const float value = std::stof(item, &used);
            // used must cover the whole item: "1.5x" stops after 3 of its 4 characters and fails,
            // and "nan" or "inf" parse but fail isfinite.
            if (used != item.size() || !std::isfinite(value)) return false;
            out.push_back(value);
        } catch (...) {
            // stof throws on an item with no leading number or one out of float range; either
            // fails the whole list.
            return false;
        }
    }
    // Too few and too many items both fail: "1,2" is refused when count is 3.
    return out.size() == count;
}
}  // namespace

bool BotOptions::pilotConfig(Pilot::Config& out, std::string& error) const {
    if (!Pilot::parsePattern(pattern, out.pattern)) {
        error = "unknown pattern '" + pattern + "' (idle, fly-to, orbit, wander)\n";
        return false;
    }
    std::vector<float> v;
    // Parsed whatever the pattern, so a malformed target is refused for every pattern.
    if (!parseNumbers(target, 3, v)) {
        error = "target must be x,y,z\n";
        return false;
    }
    out.target = Vector3(v[0], v[1], v[2]);
    out.route.clear();
    std::stringstream legs(route);
    std::string leg;
    // Starting at 0 makes the first leg's seconds 0 or more; each later leg may repeat the
    // previous time but not go below it, so "0:1,2,3;10:4,5,6" passes while "10:1,2,3;5:4,5,6"
    // fails at the second leg.
    float previous = 0.0f;
    while (std::getline(legs, leg, ';')) {
        const size_t colon = leg.find(':');
        std::vector<float> time;
        if (colon == std::string::npos || !parseNumbers(leg.substr(0, colon), 1, time) || time[0] < previous ||
            !parseNumbers(leg.substr(colon + 1), 3, v)) {
            error = "route must be seconds:x,y,z;... with seconds ascending from 0\n";
            return false;
        }
        previous = time[0];
        out.route.emplace_back(time[0], Vector3(v[0], v[1], v[2]));
    }
    // Each min must not exceed its max; a flat box, with min x equal to max x, still passes.
    if (!parseNumbers(box, 6, v) || v[0] > v[3] || v[1] > v[4] || v[2] > v[5]) {
        error = "box must be minx,miny,minz,maxx,maxy,maxz with min <= max\n";
        return false;
    }
    out.boxMin = Vector3(v[0], v[1], v[2]);
    out.boxMax = Vector3(v[3], v[4], v[5]);
    out.radius = radius;
    out.fire = fire;
    return true;
}

std::string BotOptions::Validate() const {
    // Written as negated ranges so NaN, which fails every comparison, is refused too; 500 fps
    // keeps frames at least 2 ms apart for the millisecond scheduler.
    if (!(fps > 0.0f && fps <= MaxFps)) return "fps must be above 0 and at most 500\n";
    if (!(duration >= 0.0) || !std::isfinite(duration)) return "duration must be 0 or more seconds\n";
    if (!(radius > 0.0f) || !std::isfinite(radius)) return "radius must be above 0\n";
    if (team != "any" && team != "red" && team != "blue") return "team must be red, blue or any\n";
    if (udpTimeout == 0 || udpTimeout > 3600) return "udp-timeout must be 1 to 3600 seconds\n";
    // pilotConfig's checks run into a throwaway Config so that its error line is returned
    // unchanged.
    Pilot::Config unused;
    std::string error;
    if (!pilotConfig(unused, error)) return error;
    return std::string();
}

// Each value is written straight into the field of o it names, and default_value shows that
// field's current value, so the struct's initialisers are the one source of defaults.
po::options_description makeBotOptionsDescription(BotOptions& o) {
    po::options_description desc("Allowed options");
    desc.add_options()
        ("help", "produce help message")
        ("host", po::value<std::string>(&o.host)->default_value(o.host), "set game server host")
        ("port", po::value<std::string>(&o.port)->default_value(o.port), "set game server port")
        ("name", po::value<std::string>(&o.name)->default_value(o.name), "player name sent in logins")
        ("pattern", po::value<std::string>(&o.pattern)->default_value(o.pattern),
         "flight pattern: idle, fly-to, orbit or wander")
        ("target", po::value<std::string>(&o.target)->default_value(o.target),
         "x,y,z: the point of fly-to and the centre of orbit")
        ("route", po::value<std::string>(&o.route)->default_value(o.route),
         "seconds:x,y,z;...: fly-to or orbit that point from that many seconds of play on")
        ("radius", po::value<float>(&o.radius)->default_value(o.radius), "orbit radius")
        ("box", po::value<std::string>(&o.box)->default_value(o.box),
         "minx,miny,minz,maxx,maxy,maxz: where wander flies")
        ("fire", po::value<bool>(&o.fire)->default_value(o.fire), "keep firing")
        ("duration", po::value<double>(&o.duration)->default_value(o.duration),
         "seconds to play, 0 until the server goes")
        ("team", po::value<std::string>(&o.team)->default_value(o.team),
         "team wanted: red, blue or any (the server assigns teams; a mismatch is reported)")
        ("fps", po::value<float>(&o.fps)->default_value(o.fps), "frames per second")
        ("seed", po::value<unsigned int>(&o.seed)->default_value(o.seed), "random seed, 0 from the process id")
        ("udp-timeout", po::value<unsigned int>(&o.udpTimeout)->default_value(o.udpTimeout),
         "exit if no packets received within this many seconds");
    return desc;
}

BotOptions parseBotOptions(int argc, char const* const argv[]) {
    return CommandLine::parse<BotOptions>(argc, argv, &makeBotOptionsDescription);
}
