/*
 * Drives one windowless player. connect() registers the player as the helper's observer and exit
 * handler before connecting. Each frame() then dispatches received messages, notices fresh samples
 * of the own ship, steers with the pilot, sends controls, advances the world and flushes outgoing
 * messages. Observer callbacks and frame() feed the hand-over figures, update gaps and
 * control-to-update delays that summaryFields() formats into one line. end() may be called from
 * any thread: a mutex and an atomic flag make the first reason stick, and the onEnd callback lets
 * the program stop its loop.
 */
#include "Bot/HeadlessPlayer.h"

#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {
/// Orientations closer than this (|dot| of unit quaternions, about 0.5
/// degrees) count as the same heading.
constexpr float SameHeading = 0.99999f;

float headingMatch(Quaternion const& a, Quaternion const& b) {
    // Absolute value because q and -q are the same rotation: identical headings give 1 whichever
    // sign either carries.
    return std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
}

std::string milliseconds(double seconds) {
    // Rounds half up to whole milliseconds: 0.0125 s becomes 12.5 + 0.5, truncated to "13ms".
    return std::to_string(static_cast<long long>(seconds * 1000.0 + 0.5)) + "ms";
}

std::string unitsText(double units) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fu", units);
    return text;
}

/// The nearest-rank percentile of `values` in units, or "none".
std::string percentileText(std::vector<double> values, double fraction) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    // Nearest rank on the sorted copy: with 10 values, 0.5 takes rank 5 and 0.99 takes ceil(9.9) =
    // 10, the largest; the clamp keeps the rank within 1 to size.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return unitsText(values[std::min(std::max<size_t>(rank, 1), values.size()) - 1]);
}

/// "none", or the values comma-separated.
template <class Format>
std::string listOf(std::vector<double> const& values, Format format) {
    if (values.empty()) return "none";
    std::string text;
    for (double value : values) text += (text.empty() ? "" : ",") + format(value);
    return text;
}
}  // namespace

HeadlessPlayer::HeadlessPlayer(Settings settings_, NetworkHelper& helper_)
    : settings(std::move(settings_)),
      helper(helper_),
      world(helper_.getWorld()),
      pilot(settings.pilot, settings.seed),
      // Players of one swarm catch up on different frames.
      catchUpTimer(CatchUpInterval * static_cast<float>(settings.seed % 16) / 16.0f) {}

double HeadlessPlayer::steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool HeadlessPlayer::connect() {
    helper.name = settings.name;
    // Observer and exit handler are set before connecting, so callbacks raised during the
    // connection already reach this player.
    helper.setObserver(this);
    // The player finishes its frame and reports instead of ending the process.
    helper.setExitHandler([this](int status, std::string const& reason) { end(status, reason); });
    // A connection that cannot be made ends the player through the exit
    // handler above, in a later frame.
    if (!helper.connect(settings.host, settings.port, 0)) {
        end(1, "could not connect");
        return false;
    }
    return true;
}

// hasConnected() tests this name, and the summary falls back to it once the live connection has no
// peer.
void HeadlessPlayer::onConnected(std::string const& peer) { master = peer; }

void HeadlessPlayer::end(int status, std::string const& reason) {
    {
        std::lock_guard<std::mutex> lock(endMutex);
        // Relaxed is enough under the lock; the release store below pairs with the acquire in
        // ended() for readers outside it.
        if (isEnded.load(std::memory_order_relaxed)) return;
        endStatus = status;
        endReason = reason;
        isEnded.store(true, std::memory_order_release);
    }
    // Called after the lock is released, so the callback may call exitStatus() or exitReason()
    // without locking endMutex twice.
    if (onEnd) onEnd();
}

int HeadlessPlayer::exitStatus() const {
    std::lock_guard<std::mutex> lock(endMutex);
    return endStatus;
}

std::string HeadlessPlayer::exitReason(std::string const& fallback) const {
    std::lock_guard<std::mutex> lock(endMutex);
    return isEnded.load(std::memory_order_relaxed) ? endReason : fallback;
}

Transform* HeadlessPlayer::ownShip() const {
    const uint64_t id = helper.getNetwork().getNodeId();
    // Node id 0 means no id is assigned yet, so no ship is looked up.
    return id == 0 ? nullptr : world.getOBjectById(static_cast<long long>(id));
}

size_t HeadlessPlayer::objectsKnown() const {
    size_t count = 0;
    for (auto type : {SceneGraphType::Player, SceneGraphType::Projectile})
        if (auto* list = world.getListOfType(type)) count += list->size();
    return count;
}

void HeadlessPlayer::frame(float dt) {
    if (ended()) return;
    Network& network = helper.getNetwork();
    // Diagnostics name the player whose turn it is.
    if (network.getNodeId() != 0) Debug::setNodeId(network.getNodeId());
    ++frames;
    playedSeconds += dt;

    // Dispatch comes first: the own-ship check below relies on the predictor's sample age being
    // reset by it.
    network.dispatchReceivedMessages();

    Transform* ship = ownShip();
    // The predictor counts time since its newest sample on every frame: zero
    // right after dispatching means a sample of the own ship came in.
    if (NetworkObject* networked = ship ? ship->asNetworkObject() : nullptr) {
        PredictionManager const& predictor = networked->getPredictor();
        // An exact zero is taken as a sample that arrived in this dispatch; its orientation then
        // settles pending controls.
        if (predictor.timeSinceSample == 0.0f) {
            const double now = steadySeconds();
            gaps.sample(now);
            noteOwnSample(predictor.orientations[0], now);
        }
    }
    // The server sends the ship only when its prediction drifts, so a steady
    // own ship may stay unsampled for long; it is never stale while the master
    // is there (UDP silence would end the player first).
    if (auto* player = dynamic_cast<Player*>(ship)) player->silenceTimer = 0.0f;
    if (ship && !shipSeen) {
        shipSeen = true;
        DebugPrint("bot: ship at %s\n", ship->position.toString().c_str());
    }
    // Without a ship the pilot still gives a command, so controls can go out before the ship
    // arrives.
    const Pilot::Command command = ship ? pilot.steer(ship->position, dt) : pilot.withoutShip();
    controlTimer += dt;
    // Sent every ControlInterval, or at once after a hand-over, and only while a master endpoint
    // exists; without one controlTimer keeps growing, so the first frame with a master sends. At
    // 20 fps, dt of 0.05 reaches the interval on every frame.
    if ((controlTimer >= ControlInterval || controlsDue) && helper.master.endpoint) {
        helper.sendControls(command.orientation, command.bits);
        const double now = steadySeconds();
        figures.controlSent(now);
        controlsDue = false;
        ++updatesSent;
        controlTimer = 0.0f;
        // Delays are timed only once the ship exists, because they are read back from its samples.
        if (ship) noteControlSent(command.orientation, now);
    }

    // Nothing is drawn: only the own ship, which the pilot steers from, is
    // updated every frame; the rest catch up when a message touches them and
    // every CatchUpInterval (silences and lifetimes end on time within it).
    world.advanceClock(dt);
    // The own ship is caught up on every frame because the pilot steers from its position.
    if (ship) world.catchUp(*ship);
    catchUpTimer += dt;
    if (catchUpTimer >= CatchUpInterval) {
        catchUpTimer = 0.0f;
        world.catchUpAll();
    }
    // Runs after the catch-ups, so removals they queue take effect in this same frame.
    world.applyRemoveList();
    network.getSender()->sendMessages();

    // Checked last so the final frame's messages still go out; with duration 10 at 60 fps the
    // player ends after about 600 frames.
    if (settings.duration > 0.0 && playedSeconds >= settings.duration) end(0, "duration reached");
}

void HeadlessPlayer::everySecond() {
    if (ended()) return;
    Network& network = helper.getNetwork();
    network.disconnectFromDistantServers();
    network.sendOutWatchUDPHolePunch();
}

void HeadlessPlayer::noteControlSent(Quaternion const& orientation, double now) {
    // Only a new heading can be recognised in the ship's updates.
    if (!pendingControls.empty() && headingMatch(pendingControls.back().orientation, orientation) >= SameHeading)
        return;
    // Only a change of heading is stored, since a repeat could not be told apart in the ship's
    // samples; past MaxPendingControls the oldest entry is dropped.
    pendingControls.push_back(SentControl{now, orientation});
    if (pendingControls.size() > MaxPendingControls) pendingControls.pop_front();
}

void HeadlessPlayer::noteOwnSample(Quaternion const& orientation, double now) {
    // The newest control this sample shows; it and every older one are done.
    for (auto it = pendingControls.rbegin(); it != pendingControls.rend(); ++it) {
        // Searched from the newest, so the latest control this sample matches is the one taken.
        if (headingMatch(it->orientation, orientation) < SameHeading) continue;
        const double delay = now - it->at;
        if (delays.size() < MaxDelaySamples) {
            // Delays are appended up to MaxDelaySamples; after that the cursor overwrites the
            // oldest slot in turn and wraps at 4096.
            delays.push_back(delay);
        } else {
            delays[delayCursor] = delay;
            delayCursor = (delayCursor + 1) % MaxDelaySamples;
        }
        // The fresh list stops growing at MaxDelaySamples until takeFreshDelays() empties it.
        if (freshDelays.size() < MaxDelaySamples) freshDelays.push_back(delay);
        // it.base() points one past the match in forward order, so the match and every older
        // control are erased; a match at index 2 of 5 leaves indices 3 and 4.
        pendingControls.erase(pendingControls.begin(), it.base());
        return;
    }
}

std::vector<double> HeadlessPlayer::takeFreshDelays() {
    std::vector<double> taken;
    // Swapping hands over the gathered delays and leaves freshDelays empty for the next round.
    taken.swap(freshDelays);
    return taken;
}

void HeadlessPlayer::onWelcome(uint64_t playerId, uint32_t qport) {
    DebugPrint("bot: welcome id:%llx qport:%x\n", static_cast<unsigned long long>(playerId), qport);
}

void HeadlessPlayer::onMasterChanged(std::string const& peer) {
    ++handOverCount;
    gaps.masterChanged(steadySeconds());
    // The helper's master endpoint already names the new master here; it is the key
    // HandOverFigures compares later samples with.
    figures.masterChanged(steadySeconds(), helper.master.endpoint.get());
    // Makes the next frame send controls to the new master without waiting for the interval.
    controlsDue = true;
    master = peer;
    DebugPrint("bot: master is now %s (hand-over %u)\n", peer.c_str(), handOverCount);
}

void HeadlessPlayer::onWatchConnected(std::string const& peer) {
    ++watchOpened;
    DebugPrint("bot: watching %s\n", peer.c_str());
}

void HeadlessPlayer::onOwnShipSample(CommEndpoint const* source, Vector3 const& predictedBefore,
                                     Vector3 const& predictedAfter) {
    // The jump is how far this sample moved the predicted position; fromMaster compares the
    // sample's endpoint with the current master's.
    figures.ownSample(steadySeconds(), source, predictedBefore.distance(predictedAfter),
                      source == helper.master.endpoint.get());
}

void HeadlessPlayer::onPlayerDescribed(uint64_t id, std::string const& name, Vector3 const& position) {
    if (!settings.reportDescribedPlayers) return;
    const uint64_t own = helper.getNetwork().getNodeId();
    if (id == own) return;
    Transform* ship = own == 0 ? nullptr : world.getOBjectById(static_cast<long long>(own));
    if (ship)
        DebugPrint("bot: described player %s (id:%llx) at %.1f units\n", name.c_str(),
                   static_cast<unsigned long long>(id), static_cast<double>(ship->position.distance(position)));
    else
        DebugPrint("bot: described player %s (id:%llx) before the own ship\n", name.c_str(),
                   static_cast<unsigned long long>(id));
}

void HeadlessPlayer::onWatchClosed(std::string const& peer) { DebugPrint("bot: stopped watching %s\n", peer.c_str()); }

std::string HeadlessPlayer::teamText() const {
    auto* player = dynamic_cast<Player*>(ownShip());
    if (!player) return "unknown";
    // Any team other than blue is reported as red.
    return player->team == Team::Blue ? "blue" : "red";
}

std::string HeadlessPlayer::whereText() const {
    Transform const* ship = ownShip();
    if (!ship) return std::string();
    std::string shownMaster = master;
    if (helper.master.endpoint) {
        const std::string live = helper.master.peerText();
        // A live peer text of "unknown" falls back to the master name remembered last.
        if (live != "unknown") shownMaster = live;
    }
    return ship->position.toString() + " master " + (shownMaster.empty() ? "none" : shownMaster);
}

std::string HeadlessPlayer::summaryFields(std::string const& cpuText, std::string const& reason) const {
    const uint64_t id = helper.getNetwork().getNodeId();
    std::string shownMaster = master;
    // A closed connection has no peer any more: then the last one seen.
    if (helper.master.endpoint) {
        const std::string live = helper.master.peerText();
        if (live != "unknown") shownMaster = live;
    }
    const std::string team = teamText();
    // True only when a team was wanted, the ship's team is known and the two differ; it adds "
    // (wanted blue)" or the like after the team.
    const bool mismatch = settings.team != "any" && team != "unknown" && team != settings.team;
    Transform const* ship = ownShip();
    const std::string position = ship ? ship->position.toString() : std::string("unknown");
    const double now = steadySeconds();
    const std::string ownGap = gaps.samples() == 0 ? "none" : milliseconds(gaps.longest(now));
    const std::string handOverGap =
        gaps.samples() == 0 || gaps.handOvers() == 0 ? "none" : milliseconds(gaps.longestAtHandOver(now));
    const std::string jumps = listOf(figures.jumps(), [](double units) { return unitsText(units); });
    const std::string controlGaps = listOf(figures.controlGaps(), &milliseconds);
    const std::string firstSamples = listOf(figures.firstSampleDelays(), &milliseconds);
    // This text carries both percentiles: the format's sample-jump-p50 label is followed by this
    // string's own " sample-jump-p99:" part.
    const std::string ordinary = percentileText(figures.ordinaryJumps(), 0.5) + " sample-jump-p99:" +
                                 percentileText(figures.ordinaryJumps(), 0.99);
    std::vector<char> line(1024 + jumps.size() + controlGaps.size() + firstSamples.size() + reason.size());
    std::snprintf(line.data(), line.size(),
                  "id:%llx master:%s handovers:%u objects:%zu team:%s%s frames:%llu updates:%llu played:%.1fs "
                  "cpu:%s own-samples:%zu own-update-gap:%s handover-gap:%s handover-jumps:%s "
                  "handover-first-sample:%s control-gaps:%s relocations:%zu sample-jump-p50:%s pos:%s exit:%s",
                  static_cast<unsigned long long>(id), shownMaster.empty() ? "none" : shownMaster.c_str(),
                  handOverCount, objectsKnown(), team.c_str(),
                  mismatch ? (" (wanted " + settings.team + ")").c_str() : "", frames, updatesSent, playedSeconds,
                  cpuText.c_str(), gaps.samples(), ownGap.c_str(), handOverGap.c_str(), jumps.c_str(),
                  firstSamples.c_str(), controlGaps.c_str(), figures.relocations(), ordinary.c_str(), position.c_str(), reason.c_str());
    return line.data();
}
