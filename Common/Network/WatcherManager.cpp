/*
 * Owns the server's watcher endpoints and turns players' client connections into watchers.
 * playerToWatcher only records a request, and convertPlayersToWatchers carries out all of them at
 * once. Each conversion checks that the player still exists, copies its endpoint as a Watcher,
 * enters the copy in the dispatcher's UDP index and tells the client its new master if that is
 * still needed. It then drops the player's queued messages and detaches the player from the
 * connection. Removal always clears queued messages before the endpoint is destroyed.
 */
#include "Common/Network/WatcherManager.h"

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/BroadcastFilter.h"
#include "Common/Network/HandOverTimes.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>

WatcherManager::WatcherManager(Network& network_) : network(network_) {}

WatcherManager::~WatcherManager() = default;

void WatcherManager::addNewWatcher(std::unique_ptr<CommEndpoint> endpoint) {
    // A null endpoint is ignored; neither its role nor maxWatchers is checked here.
    if (!endpoint) return;
    watchers.push_back(std::move(endpoint));
}

std::list<CommEndpoint*> WatcherManager::watcherEndpoints() const {
    // The pointers stay owned by the watchers list and are valid only until removeWatcher erases
    // their entry.
    std::list<CommEndpoint*> out;
    for (auto const& watcher : watchers) out.push_back(watcher.get());
    return out;
}

void WatcherManager::removeWatcher(CommEndpoint* endpoint) {
    auto it = std::find_if(watchers.begin(), watchers.end(),
                           [endpoint](std::unique_ptr<CommEndpoint> const& w) { return w.get() == endpoint; });
    if (it == watchers.end()) {
        DebugLog(LogType::Error, "Error could not find watcher to remove\n");
        return;
    }
    // Queued messages are cleared while the endpoint is still alive; after the erase the pointer
    // dangles.
    network.wantToDeleteEndpoint(endpoint);
    watchers.erase(it);
}

CommEndpoint* WatcherManager::findByTcpSocket(boost::asio::ip::tcp::socket const* socket) const {
    if (!socket) return nullptr;
    for (auto const& watcher : watchers)
        if (watcher->getTcpSocket().get() == socket) return watcher.get();
    return nullptr;
}

CommEndpoint* WatcherManager::findByUdpEndpoint(boost::asio::ip::udp::endpoint const* e, unsigned int qport) const {
    if (!e) return nullptr;
    // A linear scan that asks each watcher's socket for its peer; a watcher whose socket reports
    // an error is skipped.
    for (auto const& watcher : watchers) {
        TcpSocketPtr const& socket = watcher->getTcpSocket();
        if (!socket || watcher->qport != qport) continue;
        boost::system::error_code error;
        auto const remote = remoteEndpointOf(socket, error);
        if (!error && remote.address() == e->address()) return watcher.get();
    }
    return nullptr;
}

void WatcherManager::playerToWatcher(Player* player, std::string host, std::string port, Vector3 min, Vector3 max,
                                     int regionId, bool clientTold) {
    if (!player) return;
    // A second request for the same player is dropped, so its first destination wins.
    for (convert_to_watcher const& entry : conversions)
        if (entry.player == player) return;
    convert_to_watcher entry;
    entry.regionId = regionId;
    entry.host = std::move(host);
    entry.port = std::move(port);
    entry.min = min;
    entry.max = max;
    entry.player = player;
    // The id is recorded so that convert can look the player up again instead of trusting the raw
    // pointer.
    entry.playerId = player->id;
    entry.clientTold = clientTold;
    conversions.push_back(std::move(entry));
}

void WatcherManager::convertPlayersToWatchers() {
    // Taken out first: a conversion may queue nothing new, but the list must
    // be empty afterwards whatever happens to a single entry.
    std::list<convert_to_watcher> pending;
    pending.swap(conversions);
    for (convert_to_watcher const& entry : pending) convert(entry);
}

void WatcherManager::convert(convert_to_watcher const& entry) {
    SceneGraph* scene = &network.world();
    // The request may outlive the player (a removal applied before this
    // stage ran); only a player the scene graph still holds is touched.
    auto* player = dynamic_cast<Player*>(scene->getOBjectById(static_cast<long long>(entry.playerId)));
    // The pointer comparison also rejects a different object that now holds the same id.
    if (!player || player != entry.player) {
        DebugLog(LogType::Error, "Player (id:%llx) is gone before its connection became a watcher\n",
                 entry.playerId);
        return;
    }
    const unsigned long long id = player->id;

    player->setIsReplica(true);

    // The UDP source address is preferred; the TCP peer's address is the fallback.
    if (auto const* udp = player->getUdpEndpoint()) {
        player->host = udp->address().to_string();
    } else {
        const std::string tcpHost = peerAddressText(player->getTcpSocket());
        // Without any address the player is queued for removal, and no watcher is made for its
        // connection.
        if (tcpHost.empty()) {
            scene->addToRemoveList(player);
            DebugLog(LogType::Error,
                     "Error Could not set host string for (id:%llx) when convert to watcher !!!!!!!!!!!!!!!!!! "
                     "ARGH FEHLER !!!!!!!!\n",
                     id);
            return;
        }
        player->host = tcpHost;
    }

    // The copy carries the same connection under the Watcher role. Entering it in the UDP index
    // takes over the address and qport key the player held, so datagrams reach the watcher from
    // now on.
    std::unique_ptr<CommEndpoint> copy = player->getEndpointCopy();
    copy->type = CommEndpointTypes::Watcher;
    CommEndpoint* watcher = copy.get();
    watchers.push_back(std::move(copy));
    if (MessageDispatcher* dispatcher = network.getDispatcher()) dispatcher->udpPeers().add(watcher);

    // The region only changes what is logged; the destination that is sent comes from host, port,
    // min and max.
    if (entry.regionId == -1) {
        DebugLog(LogType::Info, "Chaning active region for player (id:%llx) ( from coordinator )\n", id);
    } else {
        RegionHandler* handler = network.getRegionHandler();
        Region* region = handler ? handler->getRegion(static_cast<unsigned int>(entry.regionId)) : nullptr;
        if (region && region->owner) {
            DebugLog(LogType::Info, "Chaning active region for player (id:%llx) to region %d and server %d\n", id,
                     static_cast<int>(region->id), static_cast<int>(region->owner->id));
        } else {
            DebugLog(LogType::Info, "Chaning active region for player (id:%llx) (could not find region) BADDDDDD!!!!!!!!\n",
                     id);
        }
    }

    HandOverTimes::controlLeft(*player);
    // The client keeps hearing of what is near its ship here, which it will
    // report itself from now on.
    if (Sender* sender = network.getSender())
        if (BroadcastFilter* filter = sender->getBroadcastFilter())
            filter->ownShipReported(watcher->qport, id, player->position);
    // The message goes to the watcher endpoint, because the player's endpoint is about to be
    // reset.
    if (Sender* sender = network.getSender(); sender && !entry.clientTold)
        sender->sendChangeActiveRegionTo(entry.host, entry.port, entry.min, entry.max, watcher);

    // This must come after getEndpointCopy and the send above: it drops anything still queued for
    // the player, and the reset then leaves the socket to the watcher alone.
    network.wantToDeleteEndpoint(player);
    // The watcher holds the connection now; the socket stays open.
    player->resetEndpoint(CommEndpointTypes::Unknown);
}

void WatcherManager::printWatchers() const {
    for (auto const& watcher : watchers)
        DebugPrint("EP qport:%x host:%s\n", watcher->qport, peerAddressText(watcher->getTcpSocket()).c_str());
}
