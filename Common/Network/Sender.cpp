/*
 * Builds each outgoing protobuf message from game objects and endpoints and hands it to one of two
 * MessageSenders, or to a BroadcastFilter when one is set. getCorrectSender sends server and
 * coordinator peers to the server-side queue only when the program's conduct asks for it and a
 * server side exists; everything else uses the client side. Per-destination sends only queue.
 * sendMessages later flushes broadcasts to players and watchers, then the server-side queue, then
 * the client-side one. Logout and ping bypass the queues and write from the I/O thread, or
 * directly when already on it.
 */
#include "Common/Network/Sender.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/BroadcastFilter.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Network/TcpWriteQueue.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Region/RegionUpdateBuilder.h"
#include "Common/Scene/SceneGraph.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <list>

Sender::Sender(Network& network_, MessageSender* clientSide_, MessageSender* serverSide_)
    : network(network_), clientSide(clientSide_), serverSide(serverSide_) {}

MessageSender* Sender::getCorrectSender(CommEndpoint* endpoint) {
    // An Unknown type is only logged; the message still goes to the client-side queue.
    if (endpoint->type == CommEndpointTypes::Unknown)
        DebugLog(LogType::Error, "Error sending to an unknown endpoint type\n");
    // With serverSide null or the conduct flag off, every peer, server or not, shares the
    // client-side queue.
    if (network.conduct().peersOnServerQueues && serverSide &&
        (endpoint->type == CommEndpointTypes::Server || endpoint->type == CommEndpointTypes::Coordinator))
        return serverSide;
    return clientSide;
}

// --- objects ---------------------------------------------------------------

void Sender::fillInObjectInfo(Veltra::ObjectInfo* info, Transform* object) {
    info->set_id(object->id);
    info->set_objecttype(static_cast<uint32_t>(object->getType()));
    ProtobufConversion::toOrientation(object->orientation, info->mutable_orientation());
    ProtobufConversion::toPosition(object->position, info->mutable_position());
    info->set_timestamp(Timer::getCurSyncedTime());

    // getType is checked before each dynamic_cast. An object of another type, or one whose cast
    // fails, leaves both pointers null and lands in the error branch.
    auto* projectile = object->getType() == SceneGraphType::Projectile ? dynamic_cast<Projectile*>(object) : nullptr;
    auto* player = object->getType() == SceneGraphType::Player ? dynamic_cast<Player*>(object) : nullptr;
    if (projectile) {
        Veltra::ProjectileData* data = info->mutable_projectiledata();
        data->set_blueteam(projectile->team == Team::Blue);
        data->set_shooterid(projectile->shooterId);
        ProtobufConversion::toPosition(projectile->velocity, data->mutable_velocity());
    } else if (player) {
        Veltra::PlayerData* data = info->mutable_playerdata();
        ProtobufConversion::playerData(data, player);
        data->set_score(player->score);
        // Team scores are always sent as 0 in an object description.
        data->set_redteamscore(0);
        data->set_blueteamscore(0);
    } else {
        // Only logged: the info still carries id, type, pose and timestamp, and the caller still
        // sends it.
        DebugLog(LogType::Error, "Have object which is not player nor projectile\n");
    }
}

void Sender::sendCreateObject(Transform* object, CommEndpoint* destination) {
    Veltra::ObjectInfo info;
    fillInObjectInfo(&info, object);
    getCorrectSender(destination)->queue(info, destination);
}

void Sender::broadcastCreateObject(Transform* object) {
    Veltra::ObjectInfo info;
    fillInObjectInfo(&info, object);
    if (broadcastFilter) {
        // With a filter set, the serialized bytes go to it keyed by the object instead of to every
        // client. The trailing flag is false for descriptions, true for updates and true for
        // destroys only of projectiles.
        broadcastFilter->queue(object, BroadcastFilter::Kind::Describe, MessageSerializer::serializeMessage(info),
                               false);
        return;
    }
    clientSide->broadcast(info);
}

void Sender::sendPlayerUpdateAboutExistingPlayers(CommEndpoint* destination) {
    // With a filter set, clients and watchers get no per-player descriptions from here; servers,
    // coordinators and other types still do.
    if (broadcastFilter &&
        (destination->type == CommEndpointTypes::Client || destination->type == CommEndpointTypes::Watcher))
        return;
    SceneGraph::ObjectList* players = network.world().getListOfType(SceneGraphType::Player);
    // A world with no player list sends nothing.
    if (!players) return;
    for (Transform* player : *players) sendCreateObject(player, destination);
}

namespace {
Veltra::ObjectUpdate makeObjectUpdate(Transform* object) {
    Veltra::ObjectUpdate update;
    update.set_id(object->id);
    ProtobufConversion::toOrientation(object->orientation, update.mutable_orientation());
    ProtobufConversion::toPosition(object->position, update.mutable_position());
    // Players carry a latency serial of 0; other objects leave that field unset.
    if (object->getType() == SceneGraphType::Player) update.set_latency_serial_num(0);
    return update;
}
}  // namespace

void Sender::sendUpdateObject(Transform* object, CommEndpoint* destination) {
    Veltra::ObjectUpdate update = makeObjectUpdate(object);
    getCorrectSender(destination)->queue(update, destination);
}

void Sender::broadcastUpdateObject(Transform* object) {
    Veltra::ObjectUpdate update = makeObjectUpdate(object);
    if (broadcastFilter) {
        // Only the filtered path stamps the update with the synced time; the direct broadcast goes
        // without a timestamp.
        update.set_timestamp(Timer::getCurSyncedTime());
        broadcastFilter->queue(object, BroadcastFilter::Kind::Update, MessageSerializer::serializeMessage(update),
                               true);
        return;
    }
    clientSide->broadcast(update);
}

void Sender::sendObjectDestroy(Transform* object, CommEndpoint* destination) {
    Veltra::ObjectDestroy destroy;
    destroy.set_id(object->id);
    getCorrectSender(destination)->queue(destroy, destination);
}

void Sender::broadcastObjectDestroy(Transform* object) {
    Veltra::ObjectDestroy destroy;
    destroy.set_id(object->id);
    if (broadcastFilter) {
        broadcastFilter->queue(object, BroadcastFilter::Kind::Destroy, MessageSerializer::serializeMessage(destroy),
                               object->getType() == SceneGraphType::Projectile);
        return;
    }
    // The unfiltered destroy passes the object type along with the message.
    clientSide->broadcast(destroy, object->getType());
}

void Sender::sendTransferControl(Transform* object, CommEndpoint* destination, bool includeObjectInfo) {
    Veltra::TransferControl transfer;
    transfer.set_id(object->id);
    // Velocity is sent in a Position message, reusing the same three-component conversion.
    ProtobufConversion::toPosition(object->position, transfer.mutable_data()->mutable_position());
    ProtobufConversion::toPosition(object->velocity, transfer.mutable_data()->mutable_velocity());

    auto* player = object->getType() == SceneGraphType::Player ? dynamic_cast<Player*>(object) : nullptr;
    if (player) {
        Veltra::PlayerConnectInfo* info = transfer.mutable_playerinfo();
        info->set_qport(player->qport);
        // The host is taken from the player's own TCP connection. Empty text leaves the host
        // unset, and the transfer still goes.
        const std::string host = peerAddressText(player->getTcpSocket());
        if (!host.empty()) {
            info->set_host(host);
        } else {
            DebugLog(LogType::Error, "Error in finding players host for (id:%llx)\n",
                     static_cast<unsigned long long>(player->id));
        }
        if (destination->type == CommEndpointTypes::Server) {
            auto* server = dynamic_cast<ControllingServer*>(destination);
            DebugPrint("Sending Transfer control of id:%llx to server %d tcpsocket:%x\n",
                       static_cast<unsigned long long>(object->id), server ? static_cast<int>(server->id) : -1,
                       static_cast<unsigned int>(reinterpret_cast<uintptr_t>(destination->getTcpSocket().get())));
            // A player transfer to a server without object info is only printed; the message is
            // still queued as it is.
            if (!includeObjectInfo) DebugPrint("Error in Sender::sendTransferControl\n");
        }
    }
    if (includeObjectInfo) fillInObjectInfo(transfer.mutable_objectinfo(), object);
    getCorrectSender(destination)->queue(transfer, destination);
}

void Sender::sendTransferControl(Veltra::TransferControl message, CommEndpoint* destination) {
    // Sends a caller-built transfer unchanged, through the same queue choice as the other sends.
    getCorrectSender(destination)->queue(message, destination);
}

// --- connections and logins --------------------------------------------------

void Sender::sendLogin(std::string name, CommEndpoint* destination) {
    Veltra::Login login;
    // A first login carries only the name; sendAdditionalLogin adds the qport and, when there is
    // one, the ship.
    login.set_logintype(LoginType::NewUser);
    login.set_name(std::move(name));
    getCorrectSender(destination)->queue(login, destination);
}

void Sender::sendAdditionalLogin(std::string name, uint32_t qport, CommEndpoint* destination,
                                 Transform const* ownShip) {
    Veltra::Login login;
    login.set_logintype(LoginType::AdditionalUser);
    login.set_name(std::move(name));
    login.set_qport(qport);
    // Without a ship, the ship id and position stay unset.
    if (ownShip) {
        login.set_shipid(ownShip->id);
        ProtobufConversion::toPosition(ownShip->position, login.mutable_shipposition());
    }
    getCorrectSender(destination)->queue(login, destination);
}

void Sender::sendServerLogin(uint32_t serverId, CommEndpoint* destination, std::string const& challenge) {
    Veltra::Login login;
    login.set_logintype(LoginType::NearServer);
    login.set_serverid(serverId);
    login.set_timestamp(Timer::getCurSyncedTime());
    // This node's own qport and port text go with the login.
    login.set_qport(network.getQport());
    login.set_port(network.getPortText());
    // An empty challenge leaves the field unset rather than sending it empty; sendLoginProof does
    // the same.
    if (!challenge.empty()) login.set_challenge(challenge);
    getCorrectSender(destination)->queue(login, destination);
}

void Sender::sendLoginProof(std::string const& challenge, std::string const& answer, CommEndpoint* destination) {
    Veltra::LoginProof proof;
    if (!challenge.empty()) proof.set_challenge(challenge);
    proof.set_answer(answer);
    getCorrectSender(destination)->queue(proof, destination);
}

void Sender::sendWelcome(Player* player) {
    Veltra::Welcome welcome;
    welcome.set_id(player->id);
    welcome.set_qport(player->qport);
    // Only programs that serve players put their node id and region bounds in the welcome.
    bool const namesRegion = network.conduct().servesPlayers;
    if (namesRegion) welcome.set_serverid(static_cast<uint32_t>(network.getNodeId()));
    // A welcome to any other endpoint type is only logged and still sent.
    if (player->CommEndpoint::type != CommEndpointTypes::Client &&
        player->CommEndpoint::type != CommEndpointTypes::Watcher)
        DebugLog(LogType::Error, "Sending welcome to wrong type\n");

    Veltra::PlayerData* data = welcome.mutable_playerdata();
    data->set_blueteam(player->team == Team::Blue);
    data->set_blueteamscore(0);
    data->set_redteamscore(0);
    data->set_health(player->health);
    data->set_name(player->name);
    data->set_score(player->score);

    if (namesRegion) {
        RegionHandler* handler = network.getRegionHandler();
        std::list<Region*> regions;
        // Without a region handler, the list stays empty and the fallback below applies.
        if (handler) regions = handler->getRegionsPointIsIn(player->position, 0.0f);
        // Exactly one containing region gives its bounds; zero or several take the fallback.
        if (regions.size() == 1) {
            ProtobufConversion::toPosition(regions.front()->min, welcome.mutable_min());
            ProtobufConversion::toPosition(regions.front()->max, welcome.mutable_max());
        } else {
            DebugLog(LogType::Error, "Could not find a region which the players welcome is in\n");
            // The welcome still goes out, or the player would never learn its
            // id and would be lost: with the first region that holds it, or,
            // before this server knows the map, a box of the point it is at.
            // The client learns its master's regions from later requests.
            Vector3 const min = regions.empty() ? player->position : regions.front()->min;
            // For example, a player at (5, 0, 2) with no known region gets min = max = (5, 0, 2),
            // a box of zero size.
            Vector3 const max = regions.empty() ? player->position : regions.front()->max;
            ProtobufConversion::toPosition(min, welcome.mutable_min());
            ProtobufConversion::toPosition(max, welcome.mutable_max());
        }
    }
    // The player is its own endpoint; being Client or Watcher typed, it goes to the client-side
    // queue.
    getCorrectSender(player)->queue(welcome, player);
}

void Sender::sendServerWelcome(uint32_t qport, CommEndpoint* destination) {
    Veltra::ServerWelcome welcome;
    welcome.set_qport(qport);
    getCorrectSender(destination)->queue(welcome, destination);
}

void Sender::sendCoordinatorWelcome(CommEndpoint* destination) {
    Veltra::CoordinatorWelcome welcome;
    welcome.set_timestamp(Timer::getCurSyncedTime());
    // The three CPU borders come from the shared General settings, read when the welcome is sent.
    General const* general = General::getInstance();
    welcome.set_overloadedcpuborder(general->overloadedCPUBorder);
    welcome.set_underloadedcpuborder(general->underloadedCPUBorder);
    welcome.set_averageloadedcpuborder(general->averageloadedCPUBorder);
    getCorrectSender(destination)->queue(welcome, destination);
}

void Sender::sendConnectToNearBy(std::string host, std::string port, Vector3 min, Vector3 max,
                                 bool isYourNewMaster, CommEndpoint* destination, int64_t serverId) {
    Veltra::ConnectToNearBy connect;
    connect.set_host(std::move(host));
    connect.set_port(std::move(port));
    connect.set_isyournewmaster(isYourNewMaster);
    ProtobufConversion::toPosition(min, connect.mutable_min());
    ProtobufConversion::toPosition(max, connect.mutable_max());
    // A negative serverId means none: -1, for example, leaves serverid unset.
    if (serverId >= 0) connect.set_serverid(static_cast<uint32_t>(serverId));
    getCorrectSender(destination)->queue(connect, destination);
}

void Sender::sendChangeActiveRegionTo(std::string host, std::string port, Vector3 min, Vector3 max,
                                      CommEndpoint* destination, int64_t serverId) {
    // The same message as sendConnectToAsWatcher, differing only in isYourNewMaster being true.
    sendConnectToNearBy(std::move(host), std::move(port), min, max, true, destination, serverId);
}

void Sender::sendConnectToAsWatcher(std::string host, std::string port, Vector3 min, Vector3 max,
                                    CommEndpoint* destination, int64_t serverId) {
    sendConnectToNearBy(std::move(host), std::move(port), min, max, false, destination, serverId);
}

void Sender::sendTransferPlayerTo(std::string host, std::string port, Vector3 min, Vector3 max,
                                  unsigned long long playerId, CommEndpoint* destination) {
    Veltra::TransferPlayerTo transfer;
    transfer.set_playerid(playerId);
    transfer.set_host(std::move(host));
    transfer.set_port(std::move(port));
    ProtobufConversion::toPosition(min, transfer.mutable_min());
    ProtobufConversion::toPosition(max, transfer.mutable_max());
    // An Unknown type is logged, and, unlike the other sends, this one always uses the client-side
    // queue, even for a server peer.
    if (destination->type == CommEndpointTypes::Unknown)
        DebugLog(LogType::Error, "Error sending to an unknown endpoint type\n");
    clientSide->queue(transfer, destination);
}

void Sender::sendClientData(Quaternion const* orientation, uint32_t boostersOn, CommEndpoint* destination) {
    // `controls` is a member reused by each call; Clear drops every field from the last call
    // before refilling. orientation must not be null.
    controls.Clear();
    ProtobufConversion::toOrientation(*orientation, controls.mutable_orientation());
    controls.set_boosterson(boostersOn);
    getCorrectSender(destination)->queue(controls, destination);
}

void Sender::sendLogoutImmidiately(LogoutType::LogoutType type, CommEndpoint* destination) {
    // Without a connection, this throws not_connected instead of sending anything.
    if (!destination->getTcpSocket()) throw boost::system::system_error(boost::asio::error::not_connected);
    // From here, the local `socket` holds the connection, and the lambdas below keep it alive
    // until the close.
    TcpSocketPtr socket = destination->releaseTcpSocket();
    Veltra::Logout logout;
    logout.set_logoutastype(type);
    // The bytes are held in a shared pointer so they outlive this call while the asynchronous
    // write uses them.
    auto bytes = std::make_shared<std::string const>(MessageSerializer::serializeMessage(logout));

    boost::asio::io_context* io = network.getIoService();
    // On the I/O thread, or with no io_context, the Logout is written synchronously and the socket
    // closed at once.
    if (!io || io->get_executor().running_in_this_thread()) {
        // On the I/O thread itself (or without one): nothing else writes now.
        boost::system::error_code error;
        boost::asio::write(*socket, boost::asio::buffer(*bytes), error);
        if (error) DebugPrint("could not disconnect: %s\n", error.message().c_str());
        closeTcpSocketNow(*socket, error);
        return;
    }
    // The connection's writes belong to the I/O thread, behind any flush still
    // in flight on it; the close follows the Logout there.
    auto deadline = std::make_shared<boost::asio::steady_timer>(*io);
    boost::asio::post(*io, [socket, bytes, deadline] {
        // If the write has not finished within LogoutTimeoutMs, the timer's handler closes the
        // socket itself.
        deadline->expires_after(std::chrono::milliseconds(LogoutTimeoutMs));
        deadline->async_wait([socket](boost::system::error_code const& cancelled) {
            // An error here means the write's handler cancelled the timer first.
            if (cancelled) return;
            DebugPrint("could not disconnect: the Logout was not taken within %d ms\n", LogoutTimeoutMs);
            boost::system::error_code ignored;
            closeTcpSocketNow(*socket, ignored);
        });
        TcpWriteQueue::getInstance()->write(socket, bytes, [socket, deadline](boost::system::error_code const& error,
                                                                              size_t) {
            // The write ended, so the timeout no longer applies; the socket is closed whether the
            // write succeeded or not.
            deadline->cancel();
            // operation_aborted, which a close by the timer produces, is not printed.
            if (error && error != boost::asio::error::operation_aborted)
                DebugPrint("could not disconnect: %s\n", error.message().c_str());
            boost::system::error_code ignored;
            closeTcpSocketNow(*socket, ignored);
        });
    });
}

void Sender::sendPing(CommEndpoint* destination) {
    auto const* address = destination->getUdpEndpoint();
    // No UDP address: this logs and returns before a serial is taken.
    if (!address) {
        DebugLog(LogType::Error, "Error sending ping to an endpoint without udp address\n");
        return;
    }
    Logger* logger = Logger::getInstance();
    const unsigned int serial = logger->getPingSerialNum();
    Veltra::Ping ping;
    ping.set_ping_serial_num(serial);
    // The datagram is this node's qport text followed by the serialized Ping.
    auto datagram = std::make_shared<std::string const>(MessageSerializer::qportToString(network.getQport()) +
                                                        MessageSerializer::serializeMessage(ping));
    // The serial is logged as sent before the socket is checked, so it is recorded even when no
    // datagram leaves.
    logger->sending_latency_serial(serial);

    boost::asio::ip::udp::socket* socket = network.getUdpSocket();
    boost::asio::io_context* io = network.getIoService();
    if (!socket || !io) return;
    // Pongs leave the same socket from the I/O thread; sending there too keeps
    // the socket to one thread.
    boost::asio::post(*io, [socket, datagram, to = *address] {
        boost::system::error_code error;
        socket->send_to(boost::asio::buffer(*datagram), to, 0, error);
        if (error) DebugPrint("Error sending ping: %s (%d)\n", error.message().c_str(), error.value());
    });
}

// --- regions and load ------------------------------------------------------------

void Sender::sendServerStatus(uint32_t cpuLoad, bool overloaded, std::vector<unsigned int> const* twoXtwoXtwo,
                              std::vector<unsigned int> const* threeXthreeXthree,
                              std::map<unsigned int, unsigned int> const* regionPopulations,
                              CommEndpoint* destination) {
    Veltra::ServerStatus status;
    // A normal status carries only the CPU load.
    if (!overloaded) {
        status.set_status(Veltra::ServerStatus::Normal);
    } else {
        status.set_status(Veltra::ServerStatus::Overloaded);
        // When region populations are given, they take precedence, and the future-region cell
        // counts are not sent.
        if (regionPopulations) {
            for (auto const& [regionId, population] : *regionPopulations) {
                Veltra::ExistingRegion* entry = status.add_existingregionstatus();
                entry->set_regionid(regionId);
                entry->set_population(population);
            }
        } else if (twoXtwoXtwo && threeXthreeXthree) {
            Veltra::FutureRegions* future = status.mutable_futureregions();
            // Each list is cut at its RegionHandler cell count; a shorter list is sent as it is.
            for (size_t i = 0; i < threeXthreeXthree->size() && i < RegionHandler::ThreeCells; ++i)
                future->add_threexthreexthree((*threeXthreeXthree)[i]);
            for (size_t i = 0; i < twoXtwoXtwo->size() && i < RegionHandler::TwoCells; ++i) future->add_twoxtwoxtwo((*twoXtwoXtwo)[i]);
        } else {
            DebugLog(LogType::Error, "Missing Information in sending server status\n");
        }
    }
    status.set_cpuload(cpuLoad);
    getCorrectSender(destination)->queue(status, destination);
}

void Sender::sendRegionUpdate(CommEndpoint* target, CommEndpoint* other) {
    auto* targetServer = target ? dynamic_cast<ControllingServer*>(target) : nullptr;
    // Null, a non-ControllingServer, or an endpoint not typed Server is refused with a log and
    // nothing is sent.
    if (!targetServer || target->type != CommEndpointTypes::Server) {
        DebugLog(LogType::Error, "Error, trying to send region update to a non server.\n");
        return;
    }
    // `other` may be null or not a server; the builder then gets null for it.
    auto* otherServer = other ? dynamic_cast<ControllingServer*>(other) : nullptr;
    Veltra::RegionUpdate update = RegionUpdateBuilder::build(targetServer, otherServer);
    getCorrectSender(target)->queue(update, target);
}

// --- flush ---------------------------------------------------------------------------

void Sender::sendMessages() {
    // Only programs that serve players flush broadcasts: to every player in the world, then every
    // watcher.
    if (network.conduct().servesPlayers) {
        std::list<CommEndpoint*> recipients;
        if (SceneGraph::ObjectList* players = network.world().getListOfType(SceneGraphType::Player)) {
            for (Transform* object : *players) {
                // Objects in the player list that are not Player are skipped.
                if (auto* player = dynamic_cast<Player*>(object)) recipients.push_back(player);
            }
        }
        if (WatcherRegistry* watchers = network.getWatcherManager())
            recipients.splice(recipients.end(), watchers->watcherEndpoints());
        if (broadcastFilter)
            broadcastFilter->flush(recipients);
        else
            clientSide->sendQueuedBroadcastMessages(recipients);
    }
    // The server-side queue is flushed before the client-side one, and only when a server side
    // exists.
    if (serverSide) serverSide->sendQueuedMessages();
    clientSide->sendQueuedMessages();
}

void Sender::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    // Both senders are told, since the endpoint may have messages queued in either.
    if (clientSide) clientSide->wantToDeleteEndpoint(endpoint);
    if (serverSide) serverSide->wantToDeleteEndpoint(endpoint);
}
