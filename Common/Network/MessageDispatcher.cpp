/*
 * Turns each network event into an action on the world or on the peer lists. dispatchEvent finds
 * the endpoint the event came from, or builds a temporary one for a sender not known yet. It then
 * lets the cluster login take events of connections still logging in, and routes everything else
 * by event and message type to one handler. Every handler reads the facade's Conduct, so one
 * dispatcher serves programs with different roles. Logins turn an Unknown endpoint into a player,
 * watcher or server, and wantToDeleteEndpoint must be told before any endpoint goes away so the
 * peer lists keep no dangling pointer.
 */
#include "Common/Network/MessageDispatcher.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Network/LoginTypes.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>

MessageDispatcher::MessageDispatcher() = default;

MessageDispatcher::MessageDispatcher(Network& network_, boost::asio::io_context* ioService_)
    : network(&network_), ioService(ioService_) {}

namespace {
template <class M>
M const* as(NetworkEvent const& event) {
    // This is an unchecked downcast. It is valid only because the caller switches on messageType,
    // which the parser keeps in step with the message's concrete type.
    return static_cast<M const*>(event.message.get());
}

/// The facade's conduct; a detached dispatcher's is all off.
NetworkProgram::Conduct const& conductOf(Network const* network) {
    // A function-local static built once, so the reference returned stays valid for the program's
    // life.
    static NetworkProgram::Conduct const detached;
    return network ? network->conduct() : detached;
}
}  // namespace

bool MessageDispatcher::dispatchEvent(NetworkEventPtr event) {
    if (!event) return false;
    // Null when the sender is not a known peer yet, for example a fresh TCP connection before its
    // login.
    CommEndpoint* endpoint = lookUpCommEndpoint(event);

    // Lives in this stack frame; every exit after it is used tells the facade to drop it from the
    // send queues.
    CommEndpoint temporary(CommEndpointTypes::Unknown);
    const bool isTemporary = endpoint == nullptr;
    if (isTemporary) {
        // What the event knows is carried over, so replies to an unknown sender still have an
        // address and a connection to go to.
        if (auto const* source = event->getUdpEndpoint()) {
            temporary.setUdpEndpoint(*source);
            temporary.qport = event->qport;
        }
        if (event->getTcpSocket()) temporary.setTcpSocket(event->getTcpSocket());
        endpoint = &temporary;
    }

    // Done before the login check and the handlers, so a known peer's UDP address follows the port
    // its latest datagram came from.
    if (conductOf(network).updatesUdpEndpoint) updateUdpEndpoint(endpoint, event);

    // A connection whose server login is under way speaks to the login only.
    if (ClusterLogin* logins = network ? network->getClusterLogin() : nullptr;
        logins && logins->intercept(*event, endpoint, *this)) {
        if (isTemporary) network->wantToDeleteEndpoint(&temporary);
        return true;
    }

    bool result = false;
    switch (event->eventType) {
        case EventTypes::NewConnection:
            result = dispatchNewConnection(endpoint);
            break;
        case EventTypes::ClosedConnection:
            result = dispatchClosedConnection(endpoint);
            break;
        case EventTypes::Message:
            // A message event always carries the message its type byte names
            // (the parser builds both); guard anyway, the cast below relies on it.
            if (!event->message) break;
            switch (event->messageType) {
                case MessageTypes::Logout:
                    result = dispatchLogout(endpoint, as<Veltra::Logout>(*event));
                    break;
                case MessageTypes::ObjectInfo:
                    result = dispatchObjectInfo(endpoint, as<Veltra::ObjectInfo>(*event));
                    break;
                case MessageTypes::ObjectUpdate:
                    result = dispatchObjectUpdate(endpoint, as<Veltra::ObjectUpdate>(*event));
                    break;
                case MessageTypes::ObjectDestroy:
                    result = dispatchObjectDestroy(endpoint, as<Veltra::ObjectDestroy>(*event));
                    break;
                case MessageTypes::ClientUpdate:
                    result = dispatchClientUpdate(endpoint, as<Veltra::ClientUpdate>(*event), event->qport);
                    break;
                case MessageTypes::Welcome:
                    result = dispatchWelcome(endpoint, as<Veltra::Welcome>(*event));
                    break;
                case MessageTypes::Login: {
                    auto const* login = as<Veltra::Login>(*event);
                    // With the cluster secret a server's login waits for its
                    // answer to our challenge first.
                    ClusterLogin* logins = network ? network->getClusterLogin() : nullptr;
                    // Only a server login on a connection with no role yet can be held. When
                    // holdServerLogin declines (no secret), or the endpoint already has a role,
                    // the login falls through to dispatchClientLogin.
                    if (login->logintype() == LoginType::NearServer && endpoint->type == CommEndpointTypes::Unknown && logins &&
                        logins->holdServerLogin(endpoint, *login)) {
                        result = true;
                        break;
                    }
                    result = dispatchClientLogin(endpoint, login);
                    break;
                }
                case MessageTypes::ServerWelcome:
                    result = dispatchServerWelcome(endpoint, as<Veltra::ServerWelcome>(*event));
                    break;
                case MessageTypes::ConnectToNearBy:
                    result = dispatchConnectToNearBy(endpoint, as<Veltra::ConnectToNearBy>(*event));
                    break;
                case MessageTypes::TransferControl:
                    result = dispatchTransferControl(endpoint, as<Veltra::TransferControl>(*event));
                    break;
                case MessageTypes::CoordinatorWelcome:
                    result = dispatchCoordinatorWelcome(endpoint, as<Veltra::CoordinatorWelcome>(*event));
                    break;
                case MessageTypes::TransferPlayerTo:
                    result = dispatchTransferPlayerTo(endpoint, as<Veltra::TransferPlayerTo>(*event));
                    break;
                case MessageTypes::RegionUpdate:
                    result = dispatchRegionUpdate(endpoint, as<Veltra::RegionUpdate>(*event));
                    break;
                case MessageTypes::ServerStatus:
                    result = dispatchServerStatus(endpoint, as<Veltra::ServerStatus>(*event));
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }

    // The temporary endpoint dies with this call; anything queued for it
    // would leave the send queues keyed by a dead address.
    if (isTemporary && network) network->wantToDeleteEndpoint(&temporary);
    // True only when the login or a handler took the event; unhandled types and refused messages
    // give false.
    return result;
}

// The UDP address with qport is tried first, then the TCP socket. The versions in this class find
// nothing, so here every event gets a temporary endpoint.
CommEndpoint* MessageDispatcher::lookUpCommEndpoint(NetworkEventPtr const& event) {
    if (auto const* source = event->getUdpEndpoint()) {
        if (CommEndpoint* found = lookUpCommEndpointUdp(source, event->qport)) return found;
    }
    if (event->getTcpSocket()) return lookUpCommEndpointTcp(event->getTcpSocket());
    return nullptr;
}

CommEndpoint* MessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const*, uint32_t) {
    return nullptr;
}

CommEndpoint* MessageDispatcher::lookUpCommEndpointTcp(TcpSocketPtr const&) { return nullptr; }

void MessageDispatcher::updateUdpEndpoint(CommEndpoint* endpoint, NetworkEventPtr const& event) {
    if (auto const* source = event->getUdpEndpoint()) endpoint->setUdpEndpoint(*source);
}

std::string MessageDispatcher::printableText(std::string const& text, size_t maxBytes) {
    std::string out = text.substr(0, maxBytes);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) c = '?';
    }
    return out;
}

std::string MessageDispatcher::cleanName(std::string const& name) {
    // Unlike printableText, bytes from 0x80 up are kept, so UTF-8 names survive; only control
    // bytes and DEL are masked. Example: Bob followed by a newline becomes "Bob?".
    std::string clean = name.substr(0, MaxNameBytes);
    for (char& c : clean) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return clean;
}

bool MessageDispatcher::dispatchNewConnection(CommEndpoint* endpoint) {
    DebugLog(LogType::Info, "New connection from %s\n", peerAddressText(endpoint->getTcpSocket()).c_str());
    return true;
}

bool MessageDispatcher::dispatchClientUpdate(CommEndpoint* endpoint, Veltra::ClientUpdate const*, uint32_t) {
    // Any other role, including the temporary Unknown endpoint, is ignored, because the update
    // counts only for a logged-in player.
    if (endpoint->type != CommEndpointTypes::Client) return false;
    // A Client endpoint is always the endpoint part of a player; the cast
    // guards against a program that breaks that rule.
    auto* player = dynamic_cast<Player*>(endpoint);
    if (!player) return false;
    // Resetting silenceTimer marks the player as still heard from; the update's content is not
    // read here.
    player->silenceTimer = 0.0f;
    return true;
}

bool MessageDispatcher::dispatchClientLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    // One login per connection: a connection that already stands for a
    // player, watcher or server keeps that role, or a flood of logins on one
    // connection would pile up peers that all go with it.
    if (conductOf(network).acceptsPeers && endpoint->type != CommEndpointTypes::Unknown) {
        RateLimitedLog(LogType::Error, "Error, a second login (type %u) on one connection, refused\n",
                       message->logintype());
        return false;
    }
    // Unknown login types return false without touching the endpoint.
    switch (message->logintype()) {
        case LoginType::NewUser:
            return newUserLogin(endpoint, message);
        case LoginType::AdditionalUser:
            return additionalUserLogin(endpoint, message);
        case LoginType::NearServer:
            return nearServerUserLogin(endpoint, message);
        default:
            return false;
    }
}

uint32_t MessageDispatcher::ownServerId() const {
    return network ? static_cast<uint32_t>(network->getNodeId()) : 0;
}

RegionHandler* MessageDispatcher::regionHandler() const {
    // Falls back to the program-wide handler when the facade is missing or has none.
    if (network && network->getRegionHandler()) return network->getRegionHandler();
    return RegionHandler::getProgramHandler();
}

SceneGraph& MessageDispatcher::world() const { return network->world(); }

void MessageDispatcher::beforeBatch() {
    const uint32_t now = Timer::getCurSyncedTime();
    // On the first batch there is no earlier one, so both marks become now; after that, the old
    // current mark becomes previous. Example: batches at 1000 and 1016 leave previous at 1000 and
    // current at 1016.
    previousBatchMs = batchSeen ? currentBatchMs : now;
    currentBatchMs = now;
    batchSeen = true;
}

// The age is measured against the previous batch's mark. Example: an instant of 1000 and a
// timestamp of 900 give 0.1 s. An instant of 5 and a timestamp of 0xFFFFFFFB give 0.01 s across
// the wrap. A timestamp later than the instant gives a negative value.
float MessageDispatcher::secondsBeforeWorldInstant(uint32_t timestamp) const {
    // A client's clock counts from its first object description; a server's
    // from its coordinator's welcome, before which it has no world.
    if (conductOf(network).syncsClockOnObjectInfo && !Timer::isSynced) return 0.0f;
    // Handlers called outside a batch (tests, tools) measure against now.
    const uint32_t instant = batchSeen ? previousBatchMs : Timer::getCurSyncedTime();
    // The signed difference is right across the clock's wrap.
    return static_cast<float>(static_cast<int32_t>(instant - timestamp)) * 0.001f;
}

uint32_t MessageDispatcher::getNextQport() {
    if (!conductOf(network).issuesQports) return 0;
    // Example: server 3 with counter 5 issues 0x30005, and the counter moves on to 6.
    const uint32_t next = (ownServerId() << 16) + qportCounter;
    // After a wrap, skip 0 (read as "no qport" by type 1 logins) and 1 (the
    // server's own).
    if (++qportCounter == 0) qportCounter = 2;
    return next;
}

bool MessageDispatcher::newUserLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    if (!conductOf(network).acceptsNewPlayers || !network) return false;
    // A missing name becomes "Player"; a given name is cut to MaxNameBytes and has its control
    // bytes masked.
    const std::string name = message->has_name() ? cleanName(message->name()) : std::string("Player");

    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer(
        world(), name, Vector3(0.0f, 0.0f, 0.0f), Quaternion(), Player::FullHealth, Team::Automatic, 0);
    if (!player) return false;
    // The new player takes the login connection's socket, UDP address and qport, then becomes a
    // Client with a qport of its own. Its host is not copied.
    player->copyFromOther(endpoint);
    player->CommEndpoint::type = CommEndpointTypes::Client;
    player->qport = getNextQport();

    player->respawn();
    player->justDied();
    clientPeers.add(player);

    DebugLog(LogType::Connect, "Player connected qport:%x (id:%llx)\n", player->qport,
             static_cast<unsigned long long>(player->id));

    // The newcomer gets its Welcome and the existing players before everybody else is told about
    // it.
    Sender* sender = network->getSender();
    sender->sendWelcome(player);
    sender->sendPlayerUpdateAboutExistingPlayers(player);
    sender->broadcastCreateObject(player);
    return true;
}

bool MessageDispatcher::additionalUserLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    if (!conductOf(network).acceptsPeers || !network) return false;
    uint32_t qport = 0;
    // A missing or zero qport leaves 0. Such a login can match only a player whose qport is 0;
    // otherwise it becomes a watcher with qport 0.
    if (message->has_qport() && message->qport() != 0) {
        qport = message->qport();
    } else {
        DebugLog(LogType::Error, "argh watcher did not send qport\n");
    }

    const std::string senderHost = peerAddressText(endpoint->getTcpSocket());
    for (auto it = playersWithoutClient.begin(); it != playersWithoutClient.end(); ++it) {
        Player* player = *it;
        // A match needs both the same qport and the peer address recorded as the player's host. An
        // empty peer address never matches, so the qport alone cannot claim the player.
        if (player->qport != qport || senderHost.empty() || player->host != senderHost) continue;
        player->copyFromOther(endpoint);
        player->CommEndpoint::type = CommEndpointTypes::Client;
        player->qport = qport;
        DebugPrint("Yay we found a client for a player (id:%llx) (qport: %x %s)\n",
                   static_cast<unsigned long long>(player->id), qport, player->host.c_str());
        // Erasing invalidates the iterator, which does no harm because the function returns right
        // after.
        playersWithoutClient.erase(it);
        clientPeers.add(player);
        network->getSender()->sendPlayerUpdateAboutExistingPlayers(player);
        return true;
    }

    WatcherRegistry* watchers = network->getWatcherManager();
    if (!watchers) {
        DebugLog(LogType::Error, "No watcher manager, dropping watcher (qport:%x)\n", qport);
        return false;
    }
    // The cap is checked before the copy is made, so a refused watcher leaves nothing behind.
    if (watchers->numberOfWatchers() >= watchers->maxWatchers) {
        RateLimitedLog(LogType::Error, "Error, %zu watchers already, watcher (qport:%x) refused\n",
                       watchers->numberOfWatchers(), qport);
        return false;
    }
    DebugLog(LogType::Info, "Adding Watcher (qport:%x )\n", qport);
    // The watcher is a separate copy handed to the registry; the endpoint the login arrived on is
    // left unchanged.
    std::unique_ptr<CommEndpoint> copy = endpoint->getEndpointCopy();
    copy->type = CommEndpointTypes::Watcher;
    copy->qport = qport;
    CommEndpoint* watcher = copy.get();
    watchers->addNewWatcher(std::move(copy));
    clientPeers.add(watcher);
    network->getSender()->sendPlayerUpdateAboutExistingPlayers(watcher);
    return true;
}

bool MessageDispatcher::nearServerUserLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    // A server login without a serverid is refused outright.
    if (!conductOf(network).acceptsPeers || !network || !message->has_serverid()) return false;
    const uint32_t id = message->serverid();
    DebugLog(LogType::Info, "Server %u has connected to us\n", id);

    RegionHandler* handler = regionHandler();
    if (!handler) {
        DebugLog(LogType::Error, "No region handler for server %u\n", id);
        return false;
    }
    ControllingServer* server = handler->getControllingServer(id);
    // Our own id, or a server that is connected already: somebody else's
    // claim, refused and cut off, or the real server's link would be lost.
    const bool ownId = id == ownServerId();
    // An existing entry that has no socket, or has this same socket, is reused; only a different
    // live socket counts as connected already.
    if (ownId || (server && server->getTcpSocket() && server->getTcpSocket() != endpoint->getTcpSocket())) {
        RateLimitedLog(LogType::Error, "Error, login as server %u refused: %s\n", id,
                       ownId ? "that is our own id" : "it is connected already");
        // Closing the socket ends the connection for every holder, not just this endpoint.
        endpoint->deleteTcpSocket();
        return false;
    }
    if (!server) server = handler->AddServerToPool(id);
    server->copyFromOther(endpoint);
    // copyFromOther brought over the endpoint's Unknown type; the entry now becomes a Server with
    // the qport the login announced.
    server->type = CommEndpointTypes::Server;
    server->qport = message->qport();

    network->getSender()->sendServerWelcome(network->getQport(), server);
    return true;
}

bool MessageDispatcher::dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message) {
    if (!conductOf(network).handlesObjects) return false;
    if (conductOf(network).objectsFromServersOnly && endpoint->type != CommEndpointTypes::Server) {
        DebugLog(LogType::Error, "Ignoring object info (id:%llx) from a peer that is no server\n",
                 static_cast<unsigned long long>(message->id()));
        return false;
    }
    const Vector3 position = ProtobufConversion::toVector3(message->position());
    const Quaternion orientation = ProtobufConversion::toQuaternion(message->orientation());
    if (message->id() == 0) {
        DebugLog(LogType::Error, "Error id in object info is 0 !!!!!!!!!!!!!!!!!######\n");
        // Id 0 never names a networked object, and the factory would give a
        // new object made from it a fresh id of our own.
        return false;
    }

    SceneGraph& graph = world();
    Transform* object = graph.getOBjectById(static_cast<long long>(message->id()));
    if (!object) {
        NetworkObject* created = nullptr;
        // Only a projectile with projectile data, or a player with team and name, can be created.
        // Any other unknown object is dropped with false.
        if (message->objecttype() == SceneGraphType::Projectile && message->has_projectiledata()) {
            Veltra::ProjectileData const& data = message->projectiledata();
            const Vector3 velocity = ProtobufConversion::toVector3(data.velocity());
            Projectile* projectile = SceneObjectFactory::getInstance()->createAndAttachProjectile(
                graph, position, orientation, velocity, data.blueteam() ? Team::Blue : Team::Red, message->id(),
                data.shooterid());
            if (projectile) {
                projectile->newUpdateMessage(message->timestamp(), position, orientation, true);
                projectile->velocity = velocity;
            }
            created = projectile;
        } else if (message->objecttype() == SceneGraphType::Player && message->has_playerdata() &&
                   message->playerdata().has_blueteam() && message->playerdata().has_name()) {
            Veltra::PlayerData const& data = message->playerdata();
            Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer(
                graph, cleanName(data.name()), position, orientation, data.health(),
                data.blueteam() ? Team::Blue : Team::Red, message->id());
            if (player) player->newUpdateMessage(message->timestamp(), position, orientation, true);
            created = player;
        }
        if (!created) return false;
        // Objects built from another program's description are flagged as replicas when the
        // conduct asks for it.
        if (conductOf(network).marksReplicas) created->setIsReplica(true);
        object = created;
    }

    // For an object that already existed, health is the only field taken from the message; its
    // position and orientation are not applied here.
    if (object->getType() == SceneGraphType::Player && message->has_playerdata()) {
        if (auto* player = dynamic_cast<Player*>(object)) player->health = message->playerdata().health();
    }

    // The first object description sets the synced clock from its timestamp; later ones leave the
    // clock alone.
    if (conductOf(network).syncsClockOnObjectInfo && !Timer::isSynced) {
        Timer::sync_clock(message->timestamp());
        Timer::isSynced = true;
    }
    return true;
}

bool MessageDispatcher::dispatchObjectUpdate(CommEndpoint*, Veltra::ObjectUpdate const* message) {
    if (!conductOf(network).handlesObjects) return false;
    Transform* object = world().getOBjectById(static_cast<long long>(message->id()));
    NetworkObject* networked = object ? object->asNetworkObject() : nullptr;
    if (!networked) return false;
    // Datagrams overtake each other, and an old master's last update may come
    // after the new master's first: an older sample would pull the object back.
    if (networked->getPredictor().isOlderThanNewest(message->timestamp())) return false;

    // Absent fields fall back to default-constructed values.
    const Quaternion orientation =
        message->has_orientation() ? ProtobufConversion::toQuaternion(message->orientation()) : Quaternion();
    const Vector3 position =
        message->has_position() ? ProtobufConversion::toVector3(message->position()) : Vector3();
    // The sample corrects the prediction as it stands now.
    world().catchUp(*networked);
    networked->newUpdateMessage(message->timestamp(), position, orientation, false,
                                sampleAgeSeconds(message->timestamp()));

    // The latency serial is logged only for the update about our own object, the one whose id
    // equals the node id.
    if (message->has_latency_serial_num() && network && networked->id == network->getNodeId())
        Logger::getInstance()->received_latency_serial(message->latency_serial_num());
    return true;
}

bool MessageDispatcher::dispatchObjectDestroy(CommEndpoint* endpoint, Veltra::ObjectDestroy const* message) {
    if (!conductOf(network).handlesObjects) return false;
    if (conductOf(network).objectsFromServersOnly && endpoint->type != CommEndpointTypes::Server) {
        DebugLog(LogType::Error, "Ignoring object destroy (id:%llx) from a peer that is no server\n",
                 static_cast<unsigned long long>(message->id()));
        return false;
    }
    SceneGraph& graph = world();
    Transform* object = graph.getOBjectById(static_cast<long long>(message->id()));
    if (!object) return false;
    // The object is queued on the remove list rather than deleted here.
    graph.addToRemoveList(object);
    return true;
}

void MessageDispatcher::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    // Both lists hold raw pointers, and removing the endpoint from them here keeps them from
    // outliving it.
    clientPeers.remove(endpoint);
    // Compared as CommEndpoint pointers, because the caller passes the base-class address of a
    // Player.
    auto it = std::find_if(playersWithoutClient.begin(), playersWithoutClient.end(),
                           [endpoint](Player* p) { return static_cast<CommEndpoint*>(p) == endpoint; });
    if (it != playersWithoutClient.end()) playersWithoutClient.erase(it);
}
