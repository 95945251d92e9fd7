/*
 * Client side of message dispatch. It maps incoming UDP and TCP traffic to the master or to a
 * watched server and drops object messages from anyone else. It reports own-ship samples, new
 * players, explosions, watch connections and master changes to the helper's observer. A
 * ConnectToNearBy either joins a server already connected or queues a PendingWatch keyed by
 * host:port. That connect ends in finishWatch, which watches the server or makes it the master.
 * The periodic calls close watch connections the own ship has left, copy controls to nearby
 * servers and keep their UDP paths open.
 */
#include "ClientCommon/Network/ClientMessageDispatcher.h"

#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/Network/ServerConnector.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>

using boost::asio::ip::tcp;

// --- watched_host -------------------------------------------------------------

bool watched_host::peer(tcp::endpoint& out) const {
    // A peer counts only while the endpoint and its TCP socket exist and a port was recorded; port
    // 0 means peerEndpoint was never set.
    if (!endpoint || !endpoint->getTcpSocket() || peerEndpoint.port() == 0) return false;
    out = peerEndpoint;
    return true;
}

std::string watched_host::peerText() const {
    tcp::endpoint address;
    if (!peer(address)) return "unknown";
    return address.address().to_string() + ":" + std::to_string(address.port());
}

void watched_host::addBox(Vector3 const& min, Vector3 const& max) {
    const Box box{min, max};
    // Any equal box is removed before the new one goes to the front, so the list stays unique and
    // newest-first and only the oldest boxes beyond MaxBoxes drop off.
    boxes.erase(std::remove(boxes.begin(), boxes.end(), box), boxes.end());
    boxes.insert(boxes.begin(), box);
    if (boxes.size() > MaxBoxes) boxes.resize(MaxBoxes);
}

bool watched_host::holds(Vector3 const& p, float margin) const {
    return std::any_of(boxes.begin(), boxes.end(), [&](Box const& b) {
        // The margin widens every side of each box. With a box spanning x 0 to 100 and margin 120,
        // x = 210 is held and x = 230 is not.
        return p.x >= b.min.x - margin && p.x <= b.max.x + margin && p.y >= b.min.y - margin &&
               p.y <= b.max.y + margin && p.z >= b.min.z - margin && p.z <= b.max.z + margin;
    });
}

bool watched_host::operator==(watched_host const& other) const {
    tcp::endpoint mine, theirs;
    // Equal only when both peers are known and match, so two hosts whose connections are gone are
    // never equal to each other.
    return peer(mine) && other.peer(theirs) && mine == theirs;
}

// --- dispatcher ---------------------------------------------------------------

namespace {
/// Closes a watch connection for good. The Logout tells the server to forget
/// us as a watcher before the connection goes.
void closeWatchConnection(Network& network, watched_host& host) {
    DebugPrint("Disconnecting from host %s\n", host.peerText().c_str());
    if (host.endpoint && host.endpoint->getTcpSocket()) {
        // The Logout and the close run on the I/O thread; the frame goes on.
        try {
            network.getSender()->sendLogoutImmidiately(LogoutType::AsWatcher, host.endpoint.get());
        } catch (std::exception const& e) {
            DebugPrint("could not disconnect: %s\n", e.what());
        } catch (...) {
            DebugPrint("ERROR IN could not disconnect\n");
        }
        host.endpoint->deleteTcpSocket();
    } else {
        DebugPrint("ERROR IN could not disconnect\n");
    }
    // The network is asked to delete the endpoint and the host drops its reference, so peer() and
    // peerText() report nothing for it from here on.
    if (host.endpoint) network.wantToDeleteEndpoint(host.endpoint.get());
    host.endpoint.reset();
    host.disconnected = true;
}
}  // namespace

ClientMessageDispatcher::ClientMessageDispatcher(Network& network_, boost::asio::io_context* io,
                                                 NetworkHelper& helper_)
    : MessageDispatcher(network_, io), helper(helper_) {}

ClientMessageDispatcher::~ClientMessageDispatcher() {
    // Only the watched hosts' sockets are deleted; the master, kept by the helper, is not touched
    // here.
    for (watched_host& host : watchedHosts)
        if (host.endpoint) host.endpoint->deleteTcpSocket();
}

CommEndpoint* ClientMessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source,
                                                             uint32_t) {
    // Matched on the UDP address and port alone, with the qport ignored; watched hosts are tried
    // before the master.
    auto matches = [source](watched_host const& host) {
        if (!host.endpoint) return false;
        auto const* udp = host.endpoint->getUdpEndpoint();
        return udp && udp->address() == source->address() && udp->port() == source->port();
    };
    for (watched_host& host : watchedHosts)
        if (matches(host)) return host.endpoint.get();
    if (matches(helper.master)) return helper.master.endpoint.get();
    return nullptr;
}

CommEndpoint* ClientMessageDispatcher::lookUpCommEndpointTcp(TcpSocketPtr const& socket) {
    // A null socket matches nothing, even an endpoint whose socket is already gone.
    if (!socket) return nullptr;
    for (watched_host& host : watchedHosts)
        if (host.endpoint && host.endpoint->getTcpSocket() == socket) return host.endpoint.get();
    if (helper.master.endpoint && helper.master.endpoint->getTcpSocket() == socket)
        return helper.master.endpoint.get();
    return nullptr;
}

bool ClientMessageDispatcher::fromOurServer(CommEndpoint const* endpoint) {
    if (helper.master.endpoint.get() == endpoint) return true;
    return std::any_of(watchedHosts.begin(), watchedHosts.end(),
                       [endpoint](watched_host const& host) { return host.endpoint.get() == endpoint; });
}

bool ClientMessageDispatcher::dispatchClosedConnection(CommEndpoint* endpoint) {
    TcpSocketPtr const& socket = endpoint->getTcpSocket();
    // Only the master's socket ends the program; a watched server's closing returns false and its
    // entry is left as it is.
    if (socket && helper.master.endpoint && helper.master.endpoint->getTcpSocket() == socket) {
        DebugPrint("Connection closed - exiting\n");
        helper.exitProgram(0, "master connection closed");
        return true;
    }
    return false;
}

bool ClientMessageDispatcher::dispatchWelcome(CommEndpoint* endpoint, Veltra::Welcome const* message) {
    // A welcome from any other endpoint, a watched server included, is refused and changes
    // nothing.
    if (!helper.master.endpoint || endpoint != helper.master.endpoint.get()) {
        DebugLog(LogType::Error, "Ignoring a welcome that did not come from the master\n");
        return false;
    }
    network->setQport(message->qport());
    network->setNodeId(message->id());
    DebugLog(LogType::Welcome, "got welcome with: qport %x id:%llx\n", message->qport(),
             static_cast<unsigned long long>(message->id()));
    // A welcome starts the player anew on this server: what the client knew
    // of the master's regions before is no longer certain.
    helper.master.boxes.clear();
    // After the clear, the welcome's region is the master's only box.
    helper.master.addBox(ProtobufConversion::toVector3(message->min()), ProtobufConversion::toVector3(message->max()));
    // Without a server id in the welcome, the id known before is kept.
    if (message->has_serverid()) helper.master.serverId = message->serverid();
    if (ClientObserver* observer = helper.getObserver()) observer->onWelcome(message->id(), message->qport());
    return true;
}

bool ClientMessageDispatcher::dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message) {
    if (!fromOurServer(endpoint)) return false;
    // Looked up before the base dispatch creates the object, so onPlayerDescribed fires once per
    // player new to this client and not for a repeated ObjectInfo.
    const bool known = world().getOBjectById(static_cast<long long>(message->id())) != nullptr;
    if (!MessageDispatcher::dispatchObjectInfo(endpoint, message)) return false;
    if (!known && message->objecttype() == SceneGraphType::Player)
        if (ClientObserver* observer = helper.getObserver())
            if (auto* player = dynamic_cast<Player*>(world().getOBjectById(static_cast<long long>(message->id()))))
                observer->onPlayerDescribed(player->id, player->name, player->position);
    return true;
}

bool ClientMessageDispatcher::dispatchObjectUpdate(CommEndpoint* endpoint, Veltra::ObjectUpdate const* message) {
    ClientObserver* observer = helper.getObserver();
    // The own ship is looked for only when there is an observer and the welcome gave a node id,
    // since id 0 means none yet.
    Transform* ship = observer && network && network->getNodeId() != 0 && message->id() == network->getNodeId()
                          ? ownShip()
                          : nullptr;
    NetworkObject* own = ship ? ship->asNetworkObject() : nullptr;
    // The believed position is taken before the base dispatch applies the update, so the observer
    // gets the position before and after this sample.
    const Vector3 before = own ? own->getPredictor().believedPosition() : Vector3();
    const bool taken = MessageDispatcher::dispatchObjectUpdate(endpoint, message);
    // Only updates the base dispatcher took and that carry a position count as own-ship samples.
    if (taken && own && message->has_position())
        observer->onOwnShipSample(endpoint, before, own->getPredictor().believedPosition());
    return taken;
}

float ClientMessageDispatcher::sampleAgeSeconds(uint32_t timestamp) const {
    return secondsBeforeWorldInstant(timestamp);
}

bool ClientMessageDispatcher::dispatchObjectDestroy(CommEndpoint* endpoint, Veltra::ObjectDestroy const* message) {
    if (!fromOurServer(endpoint)) return false;
    SceneGraph& graph = world();
    Transform* object = graph.getOBjectById(static_cast<long long>(message->id()));
    // An unknown id has nothing to remove and returns false.
    if (!object) return false;
    // Where it explodes is where it is now.
    graph.catchUp(*object);
    graph.addToRemoveList(object);
    // Out of the server's interest radius: it goes on elsewhere, unseen.
    if (message->outofinterest()) return true;
    // Only projectiles report an explosion, at the position caught up above.
    if (object->getType() == SceneGraphType::Projectile) {
        if (ClientObserver* observer = helper.getObserver()) observer->onExplosion(object->position);
    } else if (object->getType() == SceneGraphType::Player) {
        if (auto* player = dynamic_cast<Player*>(object)) DebugPrint("Player %s logged out\n", player->name.c_str());
    }
    return true;
}

bool ClientMessageDispatcher::dispatchConnectToNearBy(CommEndpoint* endpoint,
                                                      Veltra::ConnectToNearBy const* message) {
    if (!fromOurServer(endpoint)) {
        DebugLog(LogType::Error, "Ignoring a connect request that did not come from one of our servers\n");
        return false;
    }
    std::string const& host = message->host();
    std::string const& port = message->port();
    const bool newMaster = message->isyournewmaster();
    DebugPrint("Connect To: %s:%s new-master:%s\n", host.c_str(), port.c_str(), newMaster ? "true" : "false");
    const watched_host::Box box{ProtobufConversion::toVector3(message->min()),
                                ProtobufConversion::toVector3(message->max())};
    // The server's id, when the message names it (-1: not named).
    const int64_t serverId = message->has_serverid() ? static_cast<int64_t>(message->serverid()) : -1;
    if (newMaster) DebugPrint("this is the new master\n");

    // A server named by its address is known at once; a name is looked up
    // with the connect, and the look-up for a connection already open
    // happens when that one ends.
    boost::system::error_code notAnAddress;
    const auto address = boost::asio::ip::make_address_v4(host, notAnAddress);
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    // The port must be all digits and at most 65535: "70000" and "80x" both skip the check for an
    // open connection and go to the pending connects.
    if (!notAnAddress && !port.empty() && *end == '\0' && number <= 65535) {
        if (watched_host* existing = isConnectedTo(tcp::endpoint(address, static_cast<unsigned short>(number)))) {
            DebugPrint("Already connected to %s:%s\n", host.c_str(), port.c_str());
            joinExisting(*existing, {box}, serverId, newMaster);
            return true;
        }
    }

    // The key is the text as the server sent it, so a name and an address for one server make two
    // connects; finishWatch settles that through isConnectedTo.
    const std::string key = host + ":" + port;
    auto pending = pendingWatches.find(key);
    if (pending != pendingWatches.end()) {
        DebugPrint("Already connecting to %s:%s\n", host.c_str(), port.c_str());
        // Requests that join add their boxes, keep newMaster once any of them asked for it, and
        // overwrite the server id only when one is named.
        pending->second.boxes.push_back(box);
        pending->second.newMaster = pending->second.newMaster || newMaster;
        if (serverId >= 0) pending->second.serverId = serverId;
        return true;
    }
    // Stored before connect is called, so finishWatch finds the entry even when the callback runs
    // before connect returns.
    pendingWatches[key] = PendingWatch{host, port, newMaster, {box}, serverId};
    DebugPrint("Attempting to connect(watch) to %s:%s\n", host.c_str(), port.c_str());
    // The connector may answer before it returns (the fuzz target's does).
    helper.getConnector().connect(host, port,
                                  [this, key](TcpSocketPtr socket, tcp::endpoint const& server,
                                              std::string const& error) {
                                      finishWatch(key, std::move(socket), server, error);
                                  });
    return true;
}

void ClientMessageDispatcher::joinExisting(watched_host& existing, std::vector<watched_host::Box> const& boxes,
                                           int64_t serverId, bool newMaster) {
    // Another region of a server already connected: the client needs to know
    // it holds that one too.
    for (watched_host::Box const& b : boxes) existing.addBox(b.min, b.max);
    // A server id of -1 leaves the one already known.
    if (serverId >= 0) existing.serverId = serverId;
    if (!newMaster) return;
    // When the existing host is already the master there is nothing to swap.
    if (&existing == &helper.master)
        DebugPrint("Already Master\n");
    else
        changeMasterTo(existing);
}

void ClientMessageDispatcher::finishWatch(std::string const& key, TcpSocketPtr socket, tcp::endpoint const& server,
                                          std::string const& error) {
    auto found = pendingWatches.find(key);
    // A key that is no longer pending is ignored.
    if (found == pendingWatches.end()) return;
    const PendingWatch wanted = std::move(found->second);
    // Erased before anything else, so a later request for the same key starts a new connect
    // instead of joining one already finished.
    pendingWatches.erase(found);
    // A null socket means the connect failed; the boxes and master request gathered for it are
    // dropped.
    if (!socket) {
        DebugPrint("Could not connect to %s:%s\n", wanted.host.c_str(), wanted.port.c_str());
        DebugPrint("Exception: %s\n", error.c_str());
        return;
    }
    if (watched_host* existing = isConnectedTo(server)) {
        // Reached meanwhile under another name: the connection open is kept.
        DebugPrint("Already connected to %s:%s\n", wanted.host.c_str(), wanted.port.c_str());
        // The new socket is the duplicate and is closed, while the connection already open takes
        // the boxes and the master request.
        closeTcpSocket(socket);
        joinExisting(*existing, wanted.boxes, wanted.serverId, wanted.newMaster);
        return;
    }

    // Starts as a Watcher; changeMasterTo turns it into the Server when it becomes the master. Its
    // UDP endpoint takes the TCP peer's address and port.
    auto watcher = std::make_shared<CommEndpoint>(CommEndpointTypes::Watcher);
    watcher->qport = network->getQport();
    watcher->setTcpSocket(socket);
    watcher->setUdpEndpoint(boost::asio::ip::udp::endpoint(server.address(), server.port()));
    // Receiving starts on the new socket before the host is listed or logged in.
    network->getReceiver()->asyncReceive(socket);

    watched_host added;
    added.endpoint = watcher;
    added.peerEndpoint = server;
    for (watched_host::Box const& b : wanted.boxes) added.addBox(b.min, b.max);
    added.serverId = wanted.serverId;
    const std::string peer = added.peerText();
    if (wanted.newMaster) {
        changeMasterTo(added);
    } else {
        // Put at the front, which keeps watchedHosts newest-first.
        watchedHosts.push_front(added);
    }
    if (ClientObserver* observer = helper.getObserver()) observer->onWatchConnected(peer);

    DebugLog(LogType::Info, "Queueing additional login\n");
    // Every new connection, master or watched, gets an additional login carrying the own ship,
    // which is null if it has not arrived yet.
    network->getSender()->sendAdditionalLogin(helper.name, network->getQport(), watcher.get(), ownShip());
    Logger::getInstance()->resetSrvConnectTime();
}

watched_host* ClientMessageDispatcher::isConnectedTo(tcp::endpoint const& target) {
    tcp::endpoint peer;
    for (watched_host& host : watchedHosts)
        if (host.peer(peer) && peer == target) return &host;
    if (helper.master.peer(peer) && peer == target) return &helper.master;
    return nullptr;
}

void ClientMessageDispatcher::changeMasterTo(watched_host& host) {
    tcp::endpoint peer;
    // When host has no known peer, peer stays at port 0, no connection matches it, and host itself
    // is chosen.
    host.peer(peer);
    watched_host* existing = isConnectedTo(peer);
    const std::string peerText = host.peerText();
    DebugPrint("changing master to %s:%u\n", peer.address().to_string().c_str(), peer.port());
    // The old master is copied before helper.master is overwritten, so it can join the watchers.
    const watched_host old = helper.master;
    // `host` may be an entry of watchedHosts: copy before the list changes.
    const watched_host chosen = existing ? *existing : host;

    if (existing) {
        DebugLog(LogType::Info, "Already Connected to new master\n");
        helper.master = chosen;
        const auto before = watchedHosts.size();
        watchedHosts.remove_if([&chosen](watched_host const& entry) { return entry == chosen; });
        // The old master joins the watchers only when a watched entry was removed; if the chosen
        // host was already the master, nothing was removed and the old master is not listed twice.
        if (watchedHosts.size() != before) {
            if (old.endpoint) old.endpoint->type = CommEndpointTypes::Watcher;
            DebugLog(LogType::Info, "Removed existing host from watcher list\n");
            watchedHosts.push_back(old);
        }
    } else {
        helper.master = chosen;
        // Before any master was known there is nothing to keep watching.
        if (old.endpoint) {
            old.endpoint->type = CommEndpointTypes::Watcher;
            watchedHosts.push_back(old);
        }
    }
    // The endpoint types follow the swap: the new master becomes Server and the old one was made
    // Watcher above.
    if (helper.master.endpoint) helper.master.endpoint->type = CommEndpointTypes::Server;
    Logger::getInstance()->resetSrvChangeTime();
    if (ClientObserver* observer = helper.getObserver()) observer->onMasterChanged(peerText);
}

Transform* ClientMessageDispatcher::ownShip() const {
    // Node id 0 means no welcome yet, so there is no own ship to look up.
    if (!network || network->getNodeId() == 0) return nullptr;
    return world().getOBjectById(static_cast<long long>(network->getNodeId()));
}

void ClientMessageDispatcher::disconnectFromDistantServers() {
    Transform const* ship = ownShip();
    if (!ship) return;
    // The list is rebuilt rather than erased in place; hosts that are closed are simply not
    // copied.
    std::list<watched_host> kept;
    for (watched_host& host : watchedHosts) {
        // With DistantServerMargin 120, a host whose box ends at x = 500 is kept while the ship's
        // x stays at or below 620.
        if (host.holds(ship->position, DistantServerMargin)) {
            kept.push_back(host);
            continue;
        }
        // Taken before the close, which resets the endpoint and with it the peer text.
        const std::string peer = host.peerText();
        closeWatchConnection(*network, host);
        if (ClientObserver* observer = helper.getObserver()) observer->onWatchClosed(peer);
    }
    watchedHosts = std::move(kept);
}

void ClientMessageDispatcher::sendControls(Quaternion const& orientation, uint32_t bits) {
    Sender* sender = network->getSender();
    // Nothing is sent before there is a sender and a master endpoint.
    if (!sender || !helper.master.endpoint) return;
    sender->sendClientData(&orientation, bits, helper.master.endpoint.get());
    Transform const* ship = ownShip();
    // Without an own-ship position no watched server can be judged near, so only the master gets
    // the control.
    if (!ship) return;
    for (watched_host const& host : watchedHosts)
        if (host.endpoint && host.holds(ship->position, ControlCopyMargin))
            sender->sendClientData(&orientation, bits, host.endpoint.get());
}

void ClientMessageDispatcher::sendOutWatchUDPHolePunch() {
    Transform* ship = ownShip();
    if (!ship) return;
    Sender* sender = network->getSender();
    for (watched_host& host : watchedHosts)
        if (host.endpoint) sender->sendUpdateObject(ship, host.endpoint.get());
    if (helper.master.endpoint) sender->sendPing(helper.master.endpoint.get());
}
