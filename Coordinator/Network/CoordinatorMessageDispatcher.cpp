/*
 * Handles the coordinator's incoming messages and turns them into calls on the region handler. A
 * game server logs in first; pooledServer then recognises its connection and admits it to status
 * reports, respawn transfers and disconnect handling. Status reports refresh a server's load and,
 * while it may alter regions, ask for a partition when it is overloaded or a merge when it is
 * underloaded. A respawn is rewritten to put the player at the team start and is sent to the
 * server owning that point, with the sender told where the player goes. Every handler returns
 * true, also when it drops a message.
 */
#include "Coordinator/Network/CoordinatorMessageDispatcher.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/LoginTypes.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Network/Sender.h"
#include "Common/Region/ControllingServer.h"
#include "Coordinator/CoordinatorRegionHandler.h"

#include <algorithm>
#include <vector>

namespace {

// The health given to every player placed by a respawn.
constexpr float RespawnHealth = 100.0f;

int cappedPopulation(uint32_t reported) {
    // Reports above the cap count as the cap, so they always fit an int.
    return static_cast<int>(std::min(reported, CoordinatorMessageDispatcher::MaxReportedPopulation));
}

template <class Repeated>
std::vector<int> populations(Repeated const& values) {
    // Each repeated entry is capped in turn and kept in order, so cell indices line up with the
    // grid.
    std::vector<int> out;
    out.reserve(static_cast<size_t>(values.size()));
    for (uint32_t v : values) out.push_back(cappedPopulation(v));
    return out;
}

}  // namespace

CoordinatorMessageDispatcher::CoordinatorMessageDispatcher(Network& network, boost::asio::io_context* ioService,
                                                           CoordinatorRegionHandler& regions_)
    : MessageDispatcher(network, ioService),
      regions(regions_) {}

CommEndpoint* CoordinatorMessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source,
                                                                  uint32_t qport) {
    // A missing source finds no endpoint, without a lookup.
    return source ? regions.getServer(source, qport) : nullptr;
}

CommEndpoint* CoordinatorMessageDispatcher::lookUpCommEndpointTcp(TcpSocketPtr const& socket) {
    return socket ? regions.getServer(socket) : nullptr;
}

ControllingServer* CoordinatorMessageDispatcher::pooledServer(CommEndpoint* endpoint) const {
    // A connection counts as a server only if it is typed as one, is a ControllingServer, and is
    // the very object the pool holds under its id. This keeps a stale or unregistered connection
    // out.
    if (endpoint == nullptr || endpoint->type != CommEndpointTypes::Server) return nullptr;
    auto* server = dynamic_cast<ControllingServer*>(endpoint);
    if (server == nullptr || regions.getControllingServer(server->id) != server) return nullptr;
    return server;
}

bool CoordinatorMessageDispatcher::dispatchClientLogin(CommEndpoint* endpoint, Veltra::Login const* message) {
    const uint32_t loginType = message->logintype();
    // New and additional user logins are rejected here; only a near-server login that names its id
    // goes on.
    if (loginType == LoginType::NewUser || loginType == LoginType::AdditionalUser) {
        DebugLog(LogType::Error, "Error, got a invalid login type\n");
        return true;
    }
    if (loginType != LoginType::NearServer || !message->has_serverid()) return true;
    const unsigned int serverId = message->serverid();

    // One connection stands for one server: a second id on it would leave the
    // first entry behind with the connection when it closes.
    if (ControllingServer* already = pooledServer(endpoint); already != nullptr && already->id != serverId) {
        DebugLog(LogType::Error, "Error, server %u tried to log in again as server %u, ignored\n", already->id,
                 serverId);
        return true;
    }

    // A server id stands for one connection: a second login for an id that
    // is connected is a stranger's (or a stale one's), refused and cut off.
    if (ControllingServer* holder = regions.getControllingServer(serverId);
        holder != nullptr && holder->getTcpSocket() && holder->getTcpSocket() != endpoint->getTcpSocket()) {
        RateLimitedLog(LogType::Error, "Error, server %u is connected already, login refused\n", serverId);
        endpoint->deleteTcpSocket();
        return true;
    }

    DebugLog(LogType::Info, "Server id:%d has connected to us\n", static_cast<int>(serverId));
    ControllingServer* server = regions.AddServerToPool(serverId);
    // If the pool gives back no entry, the login is left unanswered.
    if (server == nullptr) return true;
    // The pooled server takes over the connection of the endpoint that logged in.
    server->copyFromOther(endpoint);
    server->type = CommEndpointTypes::Server;

    TcpSocketPtr const& socket = server->getTcpSocket();
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer;
    if (socket) peer = remoteEndpointOf(socket, error);
    const bool hasPeer = socket && !error;
    // Without a socket or a readable peer address, the host stays empty.
    server->host = hasPeer ? peer.address().to_string() : std::string();
    if (message->has_port())
        server->port = printableText(message->port(), MaxPortTextBytes);
    else
        server->port = hasPeer ? std::to_string(peer.port()) : std::string();

    // The server counts as freshly reported from the moment it is welcomed.
    server->lastReportMs = Timer::getCurrentTime();
    network->getSender()->sendCoordinatorWelcome(server);
    regions.serverLoggedIn(server);
    return true;
}

bool CoordinatorMessageDispatcher::dispatchServerStatus(CommEndpoint* endpoint, Veltra::ServerStatus const* message) {
    ControllingServer* server = pooledServer(endpoint);
    if (server == nullptr) return true;
    // Load and report time are updated before the MayAlterRegions check, so a server barred from
    // changes still counts as reporting.
    server->lastReportMs = Timer::getCurrentTime();
    server->cpuLoad = message->cpuload();
    if (!server->MayAlterRegions()) return true;

    if (message->status() == Veltra::ServerStatus::Overloaded) {
        DebugLog(LogType::Info, "server %d is overloaded\n", static_cast<int>(server->id));
        // Per-region counts go onto the pooled regions, skipping unknown ids, and the partition is
        // requested with empty grid counts.
        if (message->existingregionstatus_size() > 0) {
            for (Veltra::ExistingRegion const& entry : message->existingregionstatus()) {
                if (Region* region = regions.getRegion(entry.regionid()))
                    region->population = static_cast<unsigned int>(cappedPopulation(entry.population()));
            }
            regions.PartitionServer(server, std::vector<int>(), std::vector<int>());
            return true;
        }
        if (!message->has_futureregions()) return true;
        Veltra::FutureRegions const& future = message->futureregions();
        // At least one grid's counts must be complete; the other may be of any length.
        if (future.threexthreexthree_size() != static_cast<int>(RegionHandler::ThreeCells) &&
            future.twoxtwoxtwo_size() != static_cast<int>(RegionHandler::TwoCells)) {
            DebugLog(LogType::Error, "Did not get the correct number of future regions\n");
            return true;
        }
        regions.PartitionServer(server, populations(future.twoxtwoxtwo()), populations(future.threexthreexthree()));
        return true;
    }

    // Server 0 is never merged away, nor is a server that holds no regions.
    if (server->cpuLoad <= General::getInstance()->underloadedCPUBorder && server->id != 0 &&
        !server->regions.empty())
        regions.MergeServer(server);
    return true;
}

bool CoordinatorMessageDispatcher::dispatchTransferControl(CommEndpoint* endpoint,
                                                           Veltra::TransferControl const* message) {
    ControllingServer* sender = pooledServer(endpoint);
    if (sender == nullptr) {
        // Only a game server may hand the coordinator a dead player; anyone
        // else could move players between servers at will.
        DebugLog(LogType::Error, "Error, respawn (id:%llx) from a peer that is not a logged-in server, dropped\n",
                 static_cast<unsigned long long>(message->id()));
        return true;
    }

    // The copy is rewritten, so the incoming message is left as it was.
    Veltra::TransferControl respawn = *message;
    const bool blue = respawn.objectinfo().playerdata().blueteam();
    const Vector3 spawn = blue ? General::getInstance()->blueStart() : General::getInstance()->redStart();

    ProtobufConversion::toPosition(spawn, respawn.mutable_data()->mutable_position());
    // The player restarts at rest, at the start point of its team.
    ProtobufConversion::toPosition(Vector3(0.0f, 0.0f, 0.0f), respawn.mutable_data()->mutable_velocity());
    Veltra::ObjectInfo* info = respawn.mutable_objectinfo();
    // An ObjectInfo made here must still parse at the receiving server, so
    // its required fields get the values of a freshly placed player.
    if (!info->has_id()) info->set_id(respawn.id());
    if (!info->has_objecttype()) info->set_objecttype(0);
    if (!info->has_timestamp()) info->set_timestamp(Timer::getCurSyncedTime());
    if (!info->has_orientation()) ProtobufConversion::toOrientation(Quaternion(), info->mutable_orientation());
    // The ObjectInfo position is set to the spawn too, so both copies of the position agree.
    ProtobufConversion::toPosition(spawn, info->mutable_position());
    info->mutable_playerdata()->set_health(RespawnHealth);

    // With no margin, only regions that contain the spawn point count. If several match, the first
    // is used.
    std::list<Region*> const found = regions.getRegionsPointIsIn(spawn, 0.0f);
    if (found.empty()) {
        DebugLog(LogType::Error, "Error did not find region which the spawn point is in (id:%llx)\n",
                 static_cast<unsigned long long>(respawn.id()));
        return true;
    }
    if (found.size() > 1) DebugLog(LogType::Info, "found more than one region which %s is in\n", spawn.toString().c_str());
    Region const* region = found.front();
    ControllingServer* owner = region->owner;
    if (owner == nullptr) return true;

    Sender* out = network->getSender();
    // A player respawning on another server's ground is handed over: the sender is given the
    // owner's address and region box.
    if (owner != sender) {
        DebugLog(LogType::Info, "sending players (id:%llx) new host\n", static_cast<unsigned long long>(respawn.id()));
        out->sendTransferPlayerTo(owner->host, owner->port, region->min, region->max, respawn.id(), sender);
    }
    // The owner always receives the respawn, and it is counted only after being sent.
    out->sendTransferControl(respawn, owner);
    Logger::getInstance()->countRespawn();
    return true;
}

bool CoordinatorMessageDispatcher::dispatchClosedConnection(CommEndpoint* endpoint) {
    // Only a pooled server's disconnect changes the pool; any other closed connection is just
    // logged.
    if (ControllingServer* server = pooledServer(endpoint)) {
        regions.RemoveServerFromPool(server);
        return true;
    }
    DebugLog(LogType::Info, "Unknown type disconnected\n");
    return true;
}
