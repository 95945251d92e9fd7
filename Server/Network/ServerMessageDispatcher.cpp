/*
 * Handles the messages a game server receives. It finds which endpoint a TCP or UDP packet came
 * from, then reacts to closed connections, client controls, object info and updates, logins,
 * coordinator welcomes, region-map updates and hand-overs of objects between servers. Region
 * updates rebuild the ServerRegionHandler's pool. Control transfers make this server master of an
 * object: they turn the client's watcher connection into the player's own endpoint when one is
 * present, or record the player as waiting for its client. Controls that arrive before the
 * matching take-over or login are kept per qport for a short time and applied once the player is
 * attached.
 */
#include "Server/Network/ServerMessageDispatcher.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/BroadcastFilter.h"
#include "Common/Network/HandOverTimes.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Region/ControllingServer.h"
#include "Common/ReplicaManager/ReplicaManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <vector>

using boost::asio::ip::udp;

namespace {

// Keeps only entries of the player list that really are Player objects; a scene without the list
// yields an empty vector.
std::vector<Player*> playersOf(SceneGraph& world) {
    std::vector<Player*> out;
    if (SceneGraph::ObjectList* list = world.getListOfType(SceneGraphType::Player))
        for (Transform* object : *list)
            if (auto* player = dynamic_cast<Player*>(object)) out.push_back(player);
    return out;
}

// The address a client's host text names. Hand-overs carry the dotted text
// the old master read off the client's connection; a name is not looked up,
// since a resolve would hold the tick for as long as the resolver takes.
bool parseHostAddress(std::string const& host, boost::asio::ip::address_v4& out) {
    // make_address_v4 with an error_code reports failure instead of throwing, so malformed host
    // text only returns false.
    boost::system::error_code error;
    out = boost::asio::ip::make_address_v4(host, error);
    return !error;
}

}  // namespace

ServerMessageDispatcher::ServerMessageDispatcher(Network& network, boost::asio::io_context* ioService,
                                                 ServerRegionHandler& regions_)
    : MessageDispatcher(network, ioService), regions(regions_) {}

uint32_t ServerMessageDispatcher::ownServerId() const {
    // Before myself is set, falls back to the base class's id.
    return regions.myself ? regions.myself->id : MessageDispatcher::ownServerId();
}

WatcherManager* ServerMessageDispatcher::watcherManager() const {
    // The cast yields null when the network's watcher manager is of another type, and each caller
    // checks for that.
    return network ? dynamic_cast<WatcherManager*>(network->getWatcherManager()) : nullptr;
}

bool ServerMessageDispatcher::fromCoordinator(CommEndpoint const* endpoint, char const* what) const {
    // Both the endpoint's identity and its type must match, so a peer merely typed as coordinator
    // is refused, and so is the coordinator endpoint in another role.
    if (network && endpoint == network->getCoordinatorEndpoint() &&
        endpoint->type == CommEndpointTypes::Coordinator)
        return true;
    DebugLog(LogType::Error, "Ignoring %s from a peer that is not the coordinator\n", what);
    return false;
}

void ServerMessageDispatcher::waitForClient(Player* player) {
    // Repeated calls for one player add it only once.
    if (std::find(playersWithoutClient.begin(), playersWithoutClient.end(), player) == playersWithoutClient.end())
        playersWithoutClient.push_back(player);
}

// --- finding the sender -------------------------------------------------------

CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointTcp(TcpSocketPtr const& socket) {
    // Watchers are searched first, then players, then servers, then the coordinator; the first
    // endpoint holding the socket wins.
    if (!socket) return nullptr;
    if (WatcherManager* watchers = watcherManager())
        if (CommEndpoint* watcher = watchers->findByTcpSocket(socket)) return watcher;
    for (Player* player : playersOf(world()))
        if (player->getTcpSocket() == socket) return player;
    if (ControllingServer* server = regions.getServer(socket)) return server;
    if (network && network->getCoordinatorEndpoint()->getTcpSocket() == socket) return network->getCoordinatorEndpoint();
    return nullptr;
}

CommEndpoint* ServerMessageDispatcher::lookUpCommEndpointUdp(udp::endpoint const* source, uint32_t qport) {
    if (!source) return nullptr;
    // Clients and watchers registered by address and qport are tried first; otherwise the datagram
    // is matched against the servers of the pool.
    if (CommEndpoint* client = udpPeers().find(*source, qport)) return client;
    return regions.getServer(source, qport);
}

// --- connections and small messages --------------------------------------------

bool ServerMessageDispatcher::dispatchClosedConnection(CommEndpoint* endpoint) {
    // The socket is copied before deleteTcpSocket, so the watcher sweep below can still find
    // endpoints that share it.
    const TcpSocketPtr socket = endpoint->getTcpSocket();
    endpoint->deleteTcpSocket();
    switch (endpoint->type) {
        case CommEndpointTypes::Server:
            DebugLog(LogType::Info, "Server closed connection.\n");
            break;
        case CommEndpointTypes::Client: {
            DebugLog(LogType::Info, "Player Disconnected.\n");
            if (auto* player = dynamic_cast<Player*>(endpoint)) {
                // Other peers are told of the player's removal before it is queued for removal
                // from the scene.
                if (network) network->getSender()->broadcastObjectDestroy(player);
                world().addToRemoveList(player);
            }
            break;
        }
        case CommEndpointTypes::Watcher:
            DebugLog(LogType::Info, "Watcher Disconnected.\n");
            if (WatcherManager* watchers = watcherManager()) watchers->removeWatcher(endpoint);
            break;
        case CommEndpointTypes::Coordinator:
            DebugLog(LogType::Error, "Coordinator closed connection, logging in again once it answers\n");
            break;
        default:
            DebugLog(LogType::Error, "Connected Client with unknown type disconnected\n");
            break;
    }
    // Nothing else may stay behind on a closed connection.
    if (WatcherManager* watchers = watcherManager(); watchers && socket)
        while (CommEndpoint* left = watchers->findByTcpSocket(socket)) watchers->removeWatcher(left);
    // Reported as handled whatever the endpoint type was.
    return true;
}

bool ServerMessageDispatcher::dispatchClientUpdate(CommEndpoint* endpoint, Veltra::ClientUpdate const* message,
                                                   uint32_t qport) {
    // Orientation and boosters are applied for any player endpoint, replica or not; only a master
    // marks its ship due and records when the control arrived.
    if (endpoint->type == CommEndpointTypes::Client) {
        if (auto* player = dynamic_cast<Player*>(endpoint)) {
            if (message->has_orientation())
                player->orientation = ProtobufConversion::toQuaternion(message->orientation());
            player->boosters = message->boosterson();
            if (!player->isReplica()) {
                // The client's first datagram since the take-over: now its
                // address is known here for certain, so the ship's state
                // goes out this tick.
                if (player->awaitingFirstControl || player->shipDueOnFirstControl) ReplicaManager::updateSoon(player);
                // Cleared so that only the first control after the take-over forces an early
                // update.
                player->shipDueOnFirstControl = false;
                HandOverTimes::controlApplied(*player);
            }
        }
    } else if (endpoint->type == CommEndpointTypes::Watcher) {
        // The client may already steer a ship whose control is still on its
        // way here: kept for the take-over, see dispatchTransferControl.
        keepEarlyControl(endpoint->qport, *message);
    } else if (endpoint->type == CommEndpointTypes::Unknown && waitingForClient(qport, endpoint->getUdpEndpoint())) {
        // A client sent here as master before it was watching: its controls
        // can overtake its login. Kept for when the login re-attaches it.
        keepEarlyControl(qport, *message);
    }
    // The shared handler runs for every endpoint type, including those whose controls were only
    // kept.
    MessageDispatcher::dispatchClientUpdate(endpoint, message, qport);
    return true;
}

void ServerMessageDispatcher::keepEarlyControl(uint32_t qport, Veltra::ClientUpdate const& message) {
    const int64_t now = Timer::getCurrentTime();
    // Stale entries are swept at most once per EarlyControlKeepMs, on the first keep after that
    // interval, so the map does not grow with qports that never attach.
    if (now - earlyControlsSweptMs > EarlyControlKeepMs) {
        for (auto it = earlyControls.begin(); it != earlyControls.end();)
            it = now - it->second.receivedMs > EarlyControlKeepMs ? earlyControls.erase(it) : std::next(it);
        earlyControlsSweptMs = now;
    }
    // One entry per qport: a newer control overwrites the older one, so only the latest is
    // applied.
    EarlyControl& kept = earlyControls[qport];
    kept.hasOrientation = message.has_orientation();
    if (kept.hasOrientation) kept.orientation = ProtobufConversion::toQuaternion(message.orientation());
    kept.boosters = message.boosterson();
    kept.receivedMs = now;
}

void ServerMessageDispatcher::applyEarlyControl(Player& player) {
    auto found = earlyControls.find(player.qport);
    if (found == earlyControls.end()) return;
    // Copied before the erase, which destroys the element; an entry older than the keep time is
    // then dropped without being applied.
    const EarlyControl control = found->second;
    earlyControls.erase(found);
    if (Timer::getCurrentTime() - control.receivedMs > EarlyControlKeepMs) return;
    if (control.hasOrientation) player.orientation = control.orientation;
    player.boosters = control.boosters;
    // Recorded like a control that came in directly, so hand-over timing sees the kept control as
    // the first one.
    HandOverTimes::controlApplied(player);
}

bool ServerMessageDispatcher::dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message) {
    // Whether the object already existed is checked before the shared handler runs, so only an
    // object this message creates is considered below.
    const long long id = static_cast<long long>(message->id());
    const bool known = world().getOBjectById(id) != nullptr;
    if (!MessageDispatcher::dispatchObjectInfo(endpoint, message)) return false;
    if (known) return true;
    Transform* created = world().getOBjectById(id);
    // Only a newly created projectile replica goes to predictFromTrueState; existing objects and
    // masters keep what the shared handler set.
    if (created && created->getType() == SceneGraphType::Projectile && created->isReplica())
        if (auto* shot = dynamic_cast<NetworkObject*>(created)) ReplicaManager::predictFromTrueState(shot);
    return true;
}

bool ServerMessageDispatcher::dispatchObjectUpdate(CommEndpoint* endpoint, Veltra::ObjectUpdate const* message) {
    // A watcher's report of its own ship updates the broadcast filter for the watcher's qport
    // before the shared handling.
    if (endpoint->type == CommEndpointTypes::Watcher && network && message->has_position())
        if (BroadcastFilter* filter = network->getSender()->getBroadcastFilter())
            filter->ownShipReported(endpoint->qport, message->id(), ProtobufConversion::toVector3(message->position()));
    return MessageDispatcher::dispatchObjectUpdate(endpoint, message);
}

bool ServerMessageDispatcher::additionalUserLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    // The shared login runs first. The filter is updated only when the login was taken, while the
    // player matching below runs on any outcome.
    const bool taken = MessageDispatcher::additionalUserLogin(endpoint, message);
    // A watcher is told of what is near its ship from its first flush on, not
    // from its first report a second later.
    if (taken && network && message->has_qport() && message->has_shipid() && message->has_shipposition())
        if (BroadcastFilter* filter = network->getSender()->getBroadcastFilter())
            filter->ownShipReported(message->qport(), message->shipid(),
                                    ProtobufConversion::toVector3(message->shipposition()));
    // A client player on this socket gets its ship sent soon and any kept early control applied.
    if (TcpSocketPtr const& socket = endpoint->getTcpSocket())
        for (Player* player : playersOf(world()))
            if (player->getTcpSocket() == socket && player->CommEndpoint::type == CommEndpointTypes::Client) {
                ReplicaManager::updateSoon(player);
                applyEarlyControl(*player);
            }
    return taken;
}

bool ServerMessageDispatcher::waitingForClient(uint32_t qport, udp::endpoint const* from) const {
    // qport 0 or a missing source never matches, so such datagrams are not treated as awaited.
    if (qport == 0 || !from) return false;
    // Matches the datagram's address text and qport against the host and qport recorded for each
    // waiting player.
    const std::string host = from->address().to_string();
    return std::any_of(playersWithoutClient.begin(), playersWithoutClient.end(),
                       [qport, &host](Player const* player) { return player->qport == qport && player->host == host; });
}

bool ServerMessageDispatcher::dispatchServerWelcome(CommEndpoint* endpoint, Veltra::ServerWelcome const* message) {
    // The qport is recorded only for server endpoints; from anything else the welcome is logged
    // and dropped.
    if (endpoint->type == CommEndpointTypes::Server)
        endpoint->qport = message->qport();
    else
        DebugLog(LogType::Error, "Got a server login from not a server\n");
    return true;
}

// Accepted and ignored on a server.
bool ServerMessageDispatcher::dispatchConnectToNearBy(CommEndpoint*, Veltra::ConnectToNearBy const*) { return true; }

bool ServerMessageDispatcher::dispatchCoordinatorWelcome(CommEndpoint* endpoint,
                                                         Veltra::CoordinatorWelcome const* message) {
    if (!fromCoordinator(endpoint, "coordinator welcome")) return true;
    DebugLog(LogType::Info, "Got coordinator welcome\n");
    // The local clock is synced to the coordinator's timestamp before the CPU load borders are
    // taken over.
    Timer::sync_clock(message->timestamp());
    General* general = General::getInstance();
    general->overloadedCPUBorder = message->overloadedcpuborder();
    general->underloadedCPUBorder = message->underloadedcpuborder();
    general->averageloadedCPUBorder = message->averageloadedcpuborder();
    // The hook runs only after the borders are set; when it is unset nothing more happens.
    if (coordinatorWelcomed) coordinatorWelcomed();
    return true;
}

// --- the region map ----------------------------------------------------------------

bool ServerMessageDispatcher::dispatchRegionUpdate(CommEndpoint* endpoint, Veltra::RegionUpdate const* message) {
    if (!fromCoordinator(endpoint, "region update")) return true;
    DebugLog(LogType::Info, "Got region update\n");
    // Update flags are cleared first. Every server and region the message names is flagged again
    // below, and what stays unflagged is emptied or removed at the end.
    regions.resetIsUpdated();

    // Every listed server is emptied; its regions come back below exactly as
    // the message has them.
    for (Veltra::NeighbourHost const& host : message->hosts()) {
        ControllingServer* server = regions.AddServerToPool(host.serverid());
        if (!server) continue;
        // Host and port go through printableText with byte limits before being stored.
        server->host = printableText(host.host(), MaxHostTextBytes);
        server->port = printableText(host.port(), MaxPortTextBytes);
        server->isUpdated = true;
        std::vector<unsigned int> ids;
        for (Region const& region : server->regions) ids.push_back(region.id);
        // Ids are copied first because RemoveRegion changes server->regions, which would otherwise
        // be iterated while it changes.
        for (unsigned int id : ids) server->RemoveRegion(id);
        DebugLog(LogType::Info, "Adding/Updating server %d\n", static_cast<int>(server->id));
    }

    // Starts the links to newly named servers; they come up in a later tick.
    regions.testConnectionToNeighbours();

    for (Veltra::Region const& entry : message->regions()) {
        // A region goes to the server named by hostid; a host id not in the pool is logged and
        // skipped.
        ControllingServer* server = regions.getControllingServer(entry.hostid());
        if (!server) {
            DebugLog(LogType::Error, "Error has not found server to add\n");
            continue;
        }
        const Vector3 min = ProtobufConversion::toVector3(entry.min());
        const Vector3 max = ProtobufConversion::toVector3(entry.max());
        Region* region = regions.getRegion(entry.regionid());
        // A region id repeated for the same server is added by its first entry and updated in
        // place by the later ones.
        if (!region) {
            DebugLog(LogType::Info, "Adding region %d (min:%s max:%s) to server %d\n",
                     static_cast<int>(entry.regionid()), min.toString().c_str(), max.toString().c_str(),
                     static_cast<int>(server->id));
            region = server->AddRegion(min, max, entry.regionid());
            if (region) region->isUpdated = true;
        } else if (region->owner == server) {
            DebugLog(LogType::Info, "Updating region %d (min:%s max:%s)\n", static_cast<int>(entry.regionid()),
                     min.toString().c_str(), max.toString().c_str());
            region->min = min;
            region->max = max;
            region->isUpdated = true;
        } else {
            DebugLog(LogType::Error, "Region has moved server hopefully this should not happin\n");
        }
    }

    // Neighbours are added in a second pass, once every region of the message exists.
    for (Veltra::Region const& entry : message->regions()) {
        Region* region = regions.getRegion(entry.regionid());
        if (!region) {
            DebugPrint("Region %d not found\n", static_cast<int>(entry.regionid()));
            continue;
        }
        for (unsigned int neighbour : entry.neighbourids()) region->AddNeighbour(neighbour);
    }

    // Servers the message did not list lose all their regions but stay in the pool; our own entry
    // is skipped here.
    for (ControllingServer* server : regions.getNotUpdatedServers()) {
        if (server == regions.myself) {
            DebugLog(LogType::Error, "Trying to remove our selfs.. NOT GOOD!!!!!\n");
            continue;
        }
        DebugLog(LogType::Info, "Removing server %d\n", static_cast<int>(server->id));
        std::vector<unsigned int> ids;
        for (Region const& region : server->regions) ids.push_back(region.id);
        for (unsigned int id : ids) server->RemoveRegion(id);
    }

    for (ControllingServer& server : regions.servers) {
        if (server.regions.empty()) continue;
        // Removes every remaining region whose flag this update did not set; the list is returned
        // before any removal, so removing does not disturb the loop.
        for (Region* region : server.regionsNotUpdated()) {
            const unsigned int id = region->id;
            DebugLog(LogType::Info, "Removing region %d\n", static_cast<int>(id));
            server.RemoveRegion(id);
        }
    }
    return true;
}

// --- hand-overs ------------------------------------------------------------------------

bool ServerMessageDispatcher::dispatchTransferControl(CommEndpoint* endpoint, Veltra::TransferControl const* message) {
    // Only servers and the coordinator may hand over control; anything else is logged, and the
    // message still counts as handled.
    if (endpoint->type != CommEndpointTypes::Server && endpoint->type != CommEndpointTypes::Coordinator) {
        DebugLog(LogType::Error, "Ignoring transfer control (id:%llx) from a peer that is no server\n",
                 static_cast<unsigned long long>(message->id()));
        return true;
    }
    const unsigned long long id = message->id();

    if (message->has_objectinfo()) {
        // The sender is entitled to describe the object (a server or the
        // coordinator's respawn); the shared handler takes object
        // descriptions from servers, so it is shown one.
        Veltra::ObjectInfo info = message->objectinfo();
        // A temporary Server-typed endpoint exists only for this call, so the shared handler
        // accepts the description.
        CommEndpoint asServer(CommEndpointTypes::Server);
        dispatchObjectInfo(&asServer, &info);
    }
    if (message->has_playerinfo()) DebugPrint("got control (id:%llx)\n", id);

    // Looked up after the object info, so a transfer that carries its description can create the
    // object first.
    auto* object = dynamic_cast<NetworkObject*>(world().getOBjectById(static_cast<long long>(id)));
    if (!object) {
        if (message->has_objectinfo())
            DebugLog(LogType::Error, "AAAAARG: Throwing away transfer control packet (2)\n");
        else
            DebugLog(LogType::Error, "Threw away shot\n");
        return true;
    }

    ReplicaManager::controlArrived(object);
    object->velocity = ProtobufConversion::toVector3(message->data().velocity());
    object->position = ProtobufConversion::toVector3(message->data().position());
    if (message->has_objectinfo()) {
        // The old master's state as it sent it, stamped then: heading as it
        // last had it, position carried on to the instant our world stands
        // at, so that the first update from here continues the client's
        // picture instead of setting it back by the transfer's travel time.
        Veltra::ObjectInfo const& info = message->objectinfo();
        object->orientation = ProtobufConversion::toQuaternion(info.orientation());
        // Clamped shift along the velocity. Example: velocity (10,0,0) and a stamp 0.05 s before
        // the world instant move the object 0.5 along x. A much older stamp moves it at most
        // MaxTakeOverAgeSeconds' worth, and a stamp ahead of the world moves it back at most
        // MaxTakeOverLeadSeconds' worth.
        const float age =
            std::clamp(secondsBeforeWorldInstant(info.timestamp()), -MaxTakeOverLeadSeconds, MaxTakeOverAgeSeconds);
        object->position += object->velocity * age;
    }
    // Peers are told of the object with the state just set.
    if (network) network->getSender()->broadcastCreateObject(object);

    auto* player = dynamic_cast<Player*>(object);
    // Anything without player info, or not really a player, counts as a projectile take-over and
    // needs no client.
    if (!message->has_playerinfo() || object->getType() != SceneGraphType::Player || !player) {
        Logger::getInstance()->gotControlOverProjectile();
        return true;
    }

    Veltra::PlayerConnectInfo const& client = message->playerinfo();
    const std::string host = printableText(client.host(), MaxHostTextBytes);
    DebugLog(LogType::Info, "got control over player (id:%llx qport:%x)\n", id, client.qport());
    DebugLog(LogType::Info, "with health (hp:%f)\n", static_cast<double>(player->health));
    DebugLog(LogType::Info, "and host %s\n", host.c_str());
    // A taken-over player is marked alive and takes the client's qport and host from the message.
    player->isDead = false;
    if (client.qport() == 0) DebugLog(LogType::Error, "ERROR!!!!!! qport 0\n");
    player->qport = client.qport();
    player->host = host;

    // The client watches this server already: its watcher connection is
    // entered under the address and qport it logged in with.
    boost::asio::ip::address_v4 address;
    CommEndpoint* found = nullptr;
    // Host text that is not dotted IPv4 leaves found null, so the player waits for its client
    // below.
    if (parseHostAddress(host, address))
        found = udpPeers().find(address, client.qport());
    else
        DebugLog(LogType::Error, "Could not resolve host %s of player (id:%llx)\n", host.c_str(), id);
    Logger::getInstance()->gotControlOverPlayer();

    HandOverTimes::controlArrived(*player);
    if (found && found->type == CommEndpointTypes::Watcher) {
        if (player->getTcpSocket()) DebugLog(LogType::Error, "ERROR!!!!!! overwriting tcp socket for (id:%llx)\n", id);
        // The player takes the watcher endpoint's state through copyFromOther, then is retyped as
        // a Client endpoint.
        player->copyFromOther(found);
        player->CommEndpoint::type = CommEndpointTypes::Client;
        // The watcher record is removed only after the copy, so the watcher's state is still there
        // for copyFromOther.
        if (WatcherManager* watchers = watcherManager()) watchers->removeWatcher(found);
        wantToDeleteEndpoint(player);  // no longer waits for a client, if it did
        // Its datagrams are the player's now (after the line above, which
        // forgets the endpoint's look-up entry too).
        udpPeers().add(player);
        applyEarlyControl(*player);
        // The update this tick may reach the client before the old master's
        // word that we are its master now; its first control to us comes
        // after that word, so the ship goes out again then.
        player->shipDueOnFirstControl = true;
    } else if (found && found->type == CommEndpointTypes::Client) {
        // The client already controls this player here.
    } else {
        // With no watcher found, the player is recorded as waiting; controls and a login from its
        // address and qport are matched to it later.
        waitForClient(player);
    }
    return true;
}

bool ServerMessageDispatcher::dispatchTransferPlayerTo(CommEndpoint* endpoint,
                                                       Veltra::TransferPlayerTo const* message) {
    if (!fromCoordinator(endpoint, "player move")) return true;
    const unsigned long long id = message->playerid();
    DebugLog(LogType::Info, "Got dispatchTransferPlayerTo (id:%llx)\n", id);
    auto* player = dynamic_cast<Player*>(world().getOBjectById(static_cast<long long>(id)));
    if (!player) {
        DebugLog(LogType::Error, "Did not find player to send change server to. player (id:%llx)\n", id);
        return true;
    }
    // Without the client's TCP connection the player cannot be told to switch, so the move is
    // dropped.
    if (!player->getTcpSocket()) {
        DebugLog(LogType::Error,
                 "ERROR IN TRANSFER PLAYER TO: Cannot transfer now as we lack tcpsocket to player to send change "
                 "region to. player (id:%llx)\n",
                 id);
        return true;
    }
    const std::string host = printableText(message->host(), MaxHostTextBytes);
    const std::string port = printableText(message->port(), MaxPortTextBytes);
    const Vector3 min = ProtobufConversion::toVector3(message->min());
    const Vector3 max = ProtobufConversion::toVector3(message->max());
    // The client is told of its new active region first, then the watcher manager gets the player
    // with the same host, port and bounds.
    if (network) network->getSender()->sendChangeActiveRegionTo(host, port, min, max, player);
    if (WatcherManager* watchers = watcherManager()) watchers->playerToWatcher(player, host, port, min, max, -1);
    return true;
}

bool ServerMessageDispatcher::dispatchLogout(CommEndpoint* endpoint, Veltra::Logout const* message) {
    // Only a client player logging out as a watcher is handled; any other logout is accepted and
    // ignored.
    if (message->logoutastype() != LogoutType::AsWatcher || endpoint->type != CommEndpointTypes::Client) return true;
    auto* player = dynamic_cast<Player*>(endpoint);
    if (!player) return true;
    const unsigned long long id = player->id;
    DebugLog(LogType::Info, "Got wrong logout from client (id:llx), changeing to client without a controller\n");
    // A player without a recorded host gets one from its TCP peer address, else from its UDP
    // source, so waitingForClient can match it later.
    if (player->host.empty()) {
        const std::string peer = peerAddressText(player->getTcpSocket());
        if (!peer.empty()) {
            player->host = peer;
            DebugLog(LogType::Error, "FATAL ERROR in finding logout's host (id:%llx)\n", id);
        } else if (auto const* udpAddress = player->getUdpEndpoint()) {
            player->host = udpAddress->address().to_string();
        } else {
            DebugLog(LogType::Error, "FATAL ERROR in finding logout's host (id:%llx)\n", id);
        }
    }
    // The player drops its connection state, becomes Unknown and waits for its client to attach
    // again, like a transferred player.
    player->resetEndpoint(CommEndpointTypes::Unknown);
    waitForClient(player);
    return true;
}
