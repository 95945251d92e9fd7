#include "Common/InterestManager/InterestBroadcaster.h"

#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Sender.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <list>
#include <unordered_set>

namespace {
constexpr size_t None = static_cast<size_t>(-1);

/// The frames one group of recipients is to get, in order, per transport.
struct Plan {
    std::vector<size_t> udp;
    std::vector<size_t> tcp;
    std::string key() const {
        std::string k;
        k.reserve((udp.size() + tcp.size() + 1) * sizeof(size_t));
        auto add = [&k](size_t v) { k.append(reinterpret_cast<char const*>(&v), sizeof v); };
        for (size_t v : udp) add(v);
        add(None);
        for (size_t v : tcp) add(v);
        return k;
    }
};

struct Group {
    Plan plan;
    std::list<CommEndpoint*> recipients;
};
}  // namespace

InterestBroadcaster::InterestBroadcaster(InterestManager& interest_, Sender& sender_, MessageSender& clientSide_)
    : interest(interest_), sender(sender_), clientSide(clientSide_) {}

void InterestBroadcaster::queue(Transform* object, Kind kind, std::string frame, bool udp) {
    if (!object) return;
    // An object made after its tick's update (a new shot) is noted here.
    if (kind != Kind::Destroy && !interest.noted(object->id))
        if (auto* networked = dynamic_cast<NetworkObject*>(object)) interest.update(networked);
    frames.push_back(std::move(frame));
    queued.push_back({object->id, kind, udp, frames.size() - 1});
}

void InterestBroadcaster::ownShipReported(uint32_t qport, uint64_t id, Vector3 const& position) {
    interest.watcherShip(qport, id, position);
}

size_t InterestBroadcaster::describeFrame(uint64_t id) {
    auto cached = describeCache.find(id);
    if (cached != describeCache.end()) return cached->second;
    size_t frame = None;
    if (Transform* object = Game::getInstance()->getCurrentScenegraph()->getOBjectById(static_cast<long long>(id))) {
        Veltra::ObjectInfo info;
        sender.fillInObjectInfo(&info, object);
        frames.push_back(MessageSerializer::serializeMessage(info));
        frame = frames.size() - 1;
    }
    describeCache.emplace(id, frame);
    return frame;
}

size_t InterestBroadcaster::leaveFrame(uint64_t id, bool& udp) {
    auto cached = destroyCache.find(id);
    if (cached != destroyCache.end()) {
        udp = cached->second.second;
        return cached->second.first;
    }
    Transform* object = Game::getInstance()->getCurrentScenegraph()->getOBjectById(static_cast<long long>(id));
    udp = object && object->getType() == SceneGraphType::Projectile;
    Veltra::ObjectDestroy destroy;
    destroy.set_id(id);
    destroy.set_outofinterest(true);
    frames.push_back(MessageSerializer::serializeMessage(destroy));
    destroyCache.emplace(id, std::make_pair(frames.size() - 1, udp));
    return frames.size() - 1;
}

void InterestBroadcaster::flush(std::list<CommEndpoint*> const& recipients) {
    // What is removed this tick is of nobody's interest any more; only those
    // who knew it hear of the removal.
    std::vector<uint64_t> destroyed;
    for (Queued const& item : queued)
        if (item.kind == Kind::Destroy) destroyed.push_back(item.id);
    for (uint64_t id : destroyed) interest.unnote(id);

    std::unordered_map<std::string, Group> groups;
    std::vector<std::string> order;  // groups in order of their first recipient
    std::unordered_set<uint32_t> seen;
    for (CommEndpoint* recipient : recipients) {
        // Replicas of other servers' players stand in the list without a
        // connection; a client is decided for once, by its first endpoint.
        if (!recipient->getTcpSocket() && !recipient->getUdpEndpoint()) continue;
        const uint32_t qport = recipient->qport;
        if (!seen.insert(qport).second) continue;

        uint64_t ship = 0;
        std::optional<Vector3> center;
        if (recipient->type == CommEndpointTypes::Client)
            if (auto* player = dynamic_cast<Player*>(recipient)) {
                ship = player->id;
                center = player->position;
            }

        std::unordered_set<uint64_t> knewDestroyed;
        for (uint64_t id : destroyed)
            if (interest.knows(qport, id)) knewDestroyed.insert(id);
        for (uint64_t id : knewDestroyed) interest.forget(qport, id);

        const InterestManager::Change change = interest.decide(qport, ship, center);
        const std::unordered_set<uint64_t> entered(change.enter.begin(), change.enter.end());

        Plan plan;
        std::unordered_set<uint64_t> describedByQueue;
        for (Queued const& item : queued) {
            bool include = false;
            switch (item.kind) {
                case Kind::Describe:
                    include = interest.knows(qport, item.id);
                    if (include) describedByQueue.insert(item.id);
                    break;
                case Kind::Update:
                    // A player's own ship is in its client already: described
                    // anew when it comes under this server (a hand-over), it
                    // still needs the update, or the client's first sample
                    // from its new master waits for the next one.
                    include = interest.knows(qport, item.id) && (entered.count(item.id) == 0 || item.id == ship);
                    break;
                case Kind::Destroy:
                    include = knewDestroyed.count(item.id) != 0;
                    break;
            }
            if (include) (item.udp ? plan.udp : plan.tcp).push_back(item.frame);
        }
        for (uint64_t id : change.enter) {
            if (describedByQueue.count(id)) continue;
            const size_t frame = describeFrame(id);
            if (frame == None) {
                interest.forget(qport, id);
                continue;
            }
            plan.tcp.push_back(frame);
        }
        for (uint64_t id : change.leave) {
            bool udp = false;
            const size_t frame = leaveFrame(id, udp);
            (udp ? plan.udp : plan.tcp).push_back(frame);
        }
        if (plan.udp.empty() && plan.tcp.empty()) continue;

        std::string key = plan.key();
        auto [entry, added] = groups.try_emplace(key);
        if (added) {
            entry->second.plan = std::move(plan);
            order.push_back(std::move(key));
        }
        entry->second.recipients.push_back(recipient);
    }

    // The sending budget counts the sending only, as for plain broadcasts:
    // the decisions above are not sending.
    MessageSender::BroadcastBudget budget;
    budget.start = Timer::getCurrentTime();
    for (std::string const& key : order) {
        Group& group = groups[key];
        std::list<std::string> udpBuffers;
        std::list<std::string> tcpBuffers;
        for (size_t frame : group.plan.udp)
            clientSide.appendMsgToQueue(frames[frame], udpBuffers, MessageSender::BufferLimitBytes, false);
        for (size_t frame : group.plan.tcp)
            clientSide.appendMsgToQueue(frames[frame], tcpBuffers, MessageSender::BufferLimitBytes, false);
        clientSide.sendBroadcastGroup(udpBuffers, tcpBuffers, group.recipients, budget);
    }
    groupsLastFlush = order.size();

    queued.clear();
    frames.clear();
    describeCache.clear();
    destroyCache.clear();
    interest.endFlush();
}
