#include "Common/InterestManager/InterestBroadcaster.h"

#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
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
    uint64_t hash() const {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        auto add = [&h](uint64_t v) {
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
        };
        for (size_t v : udp) add(v);
        add(None);
        for (size_t v : tcp) add(v);
        return h;
    }
    bool operator==(Plan const& other) const { return udp == other.udp && tcp == other.tcp; }
};

struct Group {
    Plan plan;
    std::list<CommEndpoint*> recipients;
};
}  // namespace

InterestBroadcaster::InterestBroadcaster(InterestManager& interest_, Sender& sender_, MessageSender& clientSide_,
                                         SceneGraph& world_)
    : interest(interest_), sender(sender_), clientSide(clientSide_), world(world_) {}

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
    if (Transform* object = world.getOBjectById(static_cast<long long>(id))) {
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
    Transform* object = world.getOBjectById(static_cast<long long>(id));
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
    std::unordered_set<uint64_t> destroyed;
    for (Queued const& item : queued)
        if (item.kind == Kind::Destroy) destroyed.insert(item.id);
    for (uint64_t id : destroyed) interest.unnote(id);

    // The queued descriptions and updates of each of this tick's objects, in
    // queue order, so that a recipient's share is found from what it knows
    // instead of by looking at everything queued.
    const size_t objectCount = interest.objectCount();
    std::vector<uint32_t> firstItem(objectCount + 1, 0);
    std::vector<int64_t> itemObject(queued.size(), -1);
    std::vector<size_t> destroyItems;
    for (size_t k = 0; k < queued.size(); ++k) {
        if (queued[k].kind == Kind::Destroy) {
            destroyItems.push_back(k);
            continue;
        }
        const int64_t position = interest.positionOf(queued[k].id);
        itemObject[k] = position;
        if (position >= 0) ++firstItem[static_cast<size_t>(position) + 1];
    }
    for (size_t i = 0; i < objectCount; ++i) firstItem[i + 1] += firstItem[i];
    std::vector<uint32_t> itemsByObject(firstItem[objectCount]);
    {
        std::vector<uint32_t> next(firstItem.begin(), firstItem.end() - 1);
        for (size_t k = 0; k < queued.size(); ++k)
            if (itemObject[k] >= 0) itemsByObject[next[static_cast<size_t>(itemObject[k])]++] = static_cast<uint32_t>(k);
    }
    // Per object: the last recipient it entered for / was described to by the queue.
    std::vector<uint32_t> enteredFor(objectCount, 0);
    std::vector<uint32_t> describedFor(objectCount, 0);
    uint32_t recipientStamp = 0;

    // Every client is decided for once, by its first endpoint; replicas of
    // other servers' players stand in the list without a connection.
    std::vector<CommEndpoint*> deciding;
    std::vector<InterestManager::Request> requests;
    {
        std::unordered_set<uint32_t> seen;
        for (CommEndpoint* recipient : recipients) {
            if (!recipient->getTcpSocket() && !recipient->getUdpEndpoint()) continue;
            if (!seen.insert(recipient->qport).second) continue;
            InterestManager::Request request;
            request.qport = recipient->qport;
            if (recipient->type == CommEndpointTypes::Client)
                if (auto* player = dynamic_cast<Player*>(recipient)) {
                    request.shipId = player->id;
                    request.center = player->position;
                }
            deciding.push_back(recipient);
            requests.push_back(request);
        }
    }
    interest.decideAll(requests, changes);

    // Groups in order of their first recipient, found by their plan's hash.
    std::vector<Group> groups;
    std::unordered_map<uint64_t, std::vector<size_t>> groupsByHash;
    std::vector<uint32_t> items;
    for (size_t r = 0; r < deciding.size(); ++r) {
        CommEndpoint* recipient = deciding[r];
        const uint32_t qport = requests[r].qport;
        const uint64_t ship = requests[r].shipId;
        ++recipientStamp;
        InterestManager::Change const& change = changes[r];
        std::unordered_set<uint64_t> knewDestroyed;
        for (uint64_t id : change.dropped)
            if (destroyed.count(id)) knewDestroyed.insert(id);
        for (uint64_t id : change.enter) {
            const int64_t position = interest.positionOf(id);
            if (position >= 0) enteredFor[static_cast<size_t>(position)] = recipientStamp;
        }

        // What it is to get of the queue, in queue order.
        items.clear();
        interest.forEachKnown(qport, [&](uint64_t id, size_t position) {
            // A player's own ship is in its client already: described anew
            // when it comes under this server (a hand-over), it still needs
            // the update, or the client's first sample from its new master
            // waits for the next one.
            const bool entered = enteredFor[position] == recipientStamp && id != ship;
            for (uint32_t n = firstItem[position]; n < firstItem[position + 1]; ++n) {
                const uint32_t k = itemsByObject[n];
                if (queued[k].kind == Kind::Update && entered) continue;
                if (queued[k].kind == Kind::Describe) describedFor[position] = recipientStamp;
                items.push_back(k);
            }
        });
        for (size_t k : destroyItems)
            if (knewDestroyed.count(queued[k].id)) items.push_back(static_cast<uint32_t>(k));
        std::sort(items.begin(), items.end());

        Plan plan;
        for (uint32_t k : items) (queued[k].udp ? plan.udp : plan.tcp).push_back(queued[k].frame);
        for (uint64_t id : change.enter) {
            const int64_t position = interest.positionOf(id);
            if (position >= 0 && describedFor[static_cast<size_t>(position)] == recipientStamp) continue;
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

        std::vector<size_t>& sameHash = groupsByHash[plan.hash()];
        auto same = std::find_if(sameHash.begin(), sameHash.end(),
                                 [&](size_t g) { return groups[g].plan == plan; });
        if (same == sameHash.end()) {
            sameHash.push_back(groups.size());
            groups.push_back(Group{std::move(plan), {}});
            same = sameHash.end() - 1;
        }
        groups[*same].recipients.push_back(recipient);
    }

    // The sending budget counts the sending only, as for plain broadcasts:
    // the decisions above are not sending.
    MessageSender::BroadcastBudget budget;
    budget.start = Timer::getCurrentTime();
    for (Group& group : groups) {
        std::list<std::string> udpBuffers;
        std::list<std::string> tcpBuffers;
        for (size_t frame : group.plan.udp)
            clientSide.appendMsgToQueue(frames[frame], udpBuffers, MessageSender::BufferLimitBytes, false);
        for (size_t frame : group.plan.tcp)
            clientSide.appendMsgToQueue(frames[frame], tcpBuffers, MessageSender::BufferLimitBytes, false);
        clientSide.sendBroadcastGroup(udpBuffers, tcpBuffers, group.recipients, budget);
    }
    clientSide.finishBroadcast(budget);
    groupsLastFlush = groups.size();

    queued.clear();
    frames.clear();
    describeCache.clear();
    destroyCache.clear();
    interest.endFlush();
}
