/*
 * Drives many headless players that share one io_context. `loginNext` builds a member's world,
 * network helper and player in that order, connects it with a blocking call and counts it live.
 * `frame` and `everySecond` drive only members that are not retired, and `retire` closes their
 * connections and decrements the live count once. `totals` walks every member to sum counters and
 * pools gap and delay samples into percentiles.
 */
#include "Bot/Swarm.h"

#include "ClientCommon/NetworkHelper.h"
#include "Common/Network/IoThread.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <cmath>

// Nearest rank: rank = ceil(fraction·n) and index = rank-1, clamped to the vector. With 10 values,
// 0.5 gives the 5th smallest and 0.99 gives ceil(9.9) = 10, the largest. A fraction of 0 gives
// index 0. The vector is taken by value, so sorting leaves the caller's copy alone.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(fraction * static_cast<double>(values.size()));
    const size_t index = rank < 1.0 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
    return values[index];
}

Swarm::Swarm(SwarmOptions options_) : options(std::move(options_)) {}

Swarm::~Swarm() {
    // No handler may run against a player being destroyed.
    ioThread.reset();
    io.stop();
    // Players go only after the thread is gone and the context is stopped. The io_context,
    // declared before `members`, is destroyed after them.
    members.clear();
}

void Swarm::start() {
    // A second call does nothing while the thread exists.
    if (!ioThread) ioThread = std::make_unique<IoThread>(io);
}

bool Swarm::loginNext() {
    if (allStarted()) return false;
    // The index is the count so far, so names run "<name>-0", "<name>-1" and so on, and the index
    // is also the player's place in `members`.
    const auto index = static_cast<unsigned int>(members.size());
    auto member = std::make_unique<Member>();
    member->world = std::make_unique<SceneGraph>();
    // The helper takes a reference to the world, so the world is made first. Members are held by
    // pointer, so these addresses stay put when the vector grows.
    member->helper = std::make_unique<NetworkHelper>(io, *member->world);
    member->helper->setUdpQueueCapacity(options.udpQueue);

    HeadlessPlayer::Settings settings;
    settings.host = options.bot.host;
    settings.port = options.bot.port;
    settings.name = options.bot.name + "-" + std::to_string(index);
    settings.pilot = options.pilotFor(index);
    // Seed 7 gives players 7, 8, 9…; seed 0 is treated as 1, giving 1, 2, 3….
    settings.seed = (options.bot.seed != 0 ? options.bot.seed : 1u) + index;
    settings.team = options.bot.team;
    settings.duration = options.bot.duration;
    settings.reportDescribedPlayers = false;
    member->player = std::make_unique<HeadlessPlayer>(settings, *member->helper);

    // A failed connect is still stored, already retired and never counted live. It counts toward
    // `allStarted` and shows among the endings in `totals`.
    member->connected = member->player->connect();
    if (member->connected) {
        ++live;
    } else {
        member->retired = true;
    }
    members.push_back(std::move(member));
    return true;
}

void Swarm::retire(Member& member) {
    // The guard keeps `live` from being decremented twice for one member.
    if (member.retired) return;
    member.retired = true;
    --live;
    member.helper->closeConnections();
}

void Swarm::frame(float dt) {
    for (auto& member : members) {
        if (member->retired) continue;
        // `ended` is checked again after the frame, so a player that ends during it is retired in
        // the same pass.
        if (!member->player->ended()) member->player->frame(dt);
        if (member->player->ended()) retire(*member);
    }
}

void Swarm::everySecond() {
    for (auto& member : members)
        if (!member->retired) member->player->everySecond();
}

void Swarm::endAll(int status, std::string const& reason) {
    for (auto& member : members) {
        if (member->retired) continue;
        member->player->end(status, reason);
        retire(*member);
    }
}

bool Swarm::finished() const { return allStarted() && live == 0; }

Swarm::Totals Swarm::totals() const {
    Totals t;
    std::vector<double> longestGaps;
    std::vector<double> delays;
    const double now = HeadlessPlayer::steadySeconds();
    size_t objects = 0;
    for (auto const& member : members) {
        HeadlessPlayer const& player = *member->player;
        ++t.started;
        // Counted connected only if both the login result and the player's own flag say so.
        if (member->connected && player.hasConnected()) ++t.connected;
        if (!member->retired) {
            ++t.alive;
            if (player.shipKnown()) ++t.shipsKnown;
            objects += player.objectsKnown();
        } else {
            // Retired members add their exit reason; alive members add ships and objects instead.
            ++t.endings[player.exitReason()];
        }
        t.handOvers += player.handOvers();
        t.watches += player.watchesOpened();
        t.bytesIn += member->helper->bytesReceived();
        t.bytesOut += member->helper->bytesSent();
        t.datagramsIn += member->helper->datagramsReceived();
        t.controls += player.controlsSent();
        UpdateGaps const& gaps = player.updateGaps();
        if (gaps.samples() > 0) {
            longestGaps.push_back(gaps.longest(now));
            // The hand-over gap is taken only from players that had a hand-over.
            if (gaps.handOvers() > 0) t.handOverGapMax = std::max(t.handOverGapMax, gaps.longestAtHandOver(now));
        }
        delays.insert(delays.end(), player.controlDelays().begin(), player.controlDelays().end());
    }
    // The mean is over alive players only; it is 0 when none is alive.
    t.objectsMean = t.alive > 0 ? static_cast<double>(objects) / t.alive : 0.0;
    t.longestGapMedian = percentile(longestGaps, 0.5);
    t.longestGapMax = longestGaps.empty() ? 0.0 : *std::max_element(longestGaps.begin(), longestGaps.end());
    t.delaySamples = delays.size();
    t.delayP50 = percentile(delays, 0.5);
    t.delayP99 = percentile(std::move(delays), 0.99);
    return t;
}

// Retired members are asked too, so their last delays are not lost.
std::vector<double> Swarm::takeFreshDelays() {
    std::vector<double> all;
    for (auto& member : members) {
        std::vector<double> fresh = member->player->takeFreshDelays();
        all.insert(all.end(), fresh.begin(), fresh.end());
    }
    return all;
}

std::vector<std::string> Swarm::playerPlaces() const {
    std::vector<std::string> lines;
    for (size_t index = 0; index < members.size(); ++index) {
        if (members[index]->retired) continue;
        const std::string where = members[index]->player->whereText();
        // Players whose place text is empty are skipped; the number shown is the login index, so
        // gaps can appear.
        if (!where.empty()) lines.push_back(std::to_string(index) + " at " + where);
    }
    return lines;
}

std::vector<std::string> Swarm::playerSummaries() const {
    std::vector<std::string> lines;
    for (auto const& member : members)
        lines.push_back(member->player->summaryFields("shared", member->player->exitReason()));
    return lines;
}
