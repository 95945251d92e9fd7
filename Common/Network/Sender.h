#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/LoginTypes.h"

#include "Object.pb.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BroadcastFilter;
class MessageSender;
class Network;
class Player;
class Transform;

/// Turns the program's objects (scene objects, players, controlling servers,
/// regions) into messages, picks the send queue that serves each destination
/// and queues them; sendMessages flushes once per tick.
///
/// Main thread only. The two MessageSenders belong to the network facade.
class Sender {
public:
    /// `network` owns this sender and both MessageSenders; `serverSide` is null
    /// in a program without server-side queues. Where the programs differ it
    /// follows the facade's conduct.
    Sender(Network& network, MessageSender* clientSide, MessageSender* serverSide);

    /// With peersOnServerQueues (the server): Server and Coordinator endpoints
    /// go to the server-side queues, every other role to the client-side ones.
    /// Elsewhere always client side.
    MessageSender* getCorrectSender(CommEndpoint* endpoint);

    // --- objects ---------------------------------------------------------
    /// Describes `object` (a player or a projectile) as an ObjectInfo.
    void fillInObjectInfo(Veltra::ObjectInfo* info, Transform* object);
    void sendCreateObject(Transform* object, CommEndpoint* destination);
    /// To every client and watcher at the next flush.
    void broadcastCreateObject(Transform* object);
    /// An ObjectInfo of every player of the scene graph, in list order.
    void sendPlayerUpdateAboutExistingPlayers(CommEndpoint* destination);
    void sendUpdateObject(Transform* object, CommEndpoint* destination);
    void broadcastUpdateObject(Transform* object);
    void sendObjectDestroy(Transform* object, CommEndpoint* destination);
    /// To every client and watcher; by UDP for a projectile, TCP otherwise.
    /// Neighbouring servers are not told: each removes its replica by its own
    /// rules (silence, hand-over), and no flush sends server broadcasts.
    void broadcastObjectDestroy(Transform* object);
    /// Hands `object` to `destination`; for a player with its client's address.
    void sendTransferControl(Transform* object, CommEndpoint* destination, bool includeObjectInfo);
    /// Forwards a received hand-over unchanged.
    void sendTransferControl(Veltra::TransferControl message, CommEndpoint* destination);
    /// Kills are not reported on the wire; kept for the callers.
    void sendIKilledPlayer(Player* /*player*/, CommEndpoint* /*destination*/) {}
    void sendIWasKilled(Player* /*player*/, CommEndpoint* /*destination*/) {}

    // --- connections and logins ------------------------------------------
    void sendLogin(std::string name, CommEndpoint* destination);
    /// `ownShip` (may be null): the client's ship, whose id and position go along.
    void sendAdditionalLogin(std::string name, uint32_t qport, CommEndpoint* destination,
                             Transform const* ownShip = nullptr);
    /// With this node's qport and port text, and the cluster login's
    /// challenge when there is one.
    void sendServerLogin(uint32_t serverId, CommEndpoint* destination, std::string const& challenge = std::string());
    /// A step of the cluster login: an answer, with the sender's challenge
    /// when it is the acceptor.
    void sendLoginProof(std::string const& challenge, std::string const& answer, CommEndpoint* destination);
    /// To the player's own endpoint, with the corners of the region it is in.
    void sendWelcome(Player* player);
    void sendServerWelcome(uint32_t qport, CommEndpoint* destination);
    void sendCoordinatorWelcome(CommEndpoint* destination);
    /// `serverId`: the id of the server at host:port, when known (else -1).
    void sendChangeActiveRegionTo(std::string host, std::string port, Vector3 min, Vector3 max,
                                  CommEndpoint* destination, int64_t serverId = -1);
    void sendConnectToAsWatcher(std::string host, std::string port, Vector3 min, Vector3 max,
                                CommEndpoint* destination, int64_t serverId = -1);
    void sendTransferPlayerTo(std::string host, std::string port, Vector3 min, Vector3 max,
                              unsigned long long playerId, CommEndpoint* destination);
    void sendClientData(Quaternion const* orientation, uint32_t boostersOn, CommEndpoint* destination);
    /// Writes a Logout on the endpoint's connection now, not queued with the
    /// next flush, then shuts the connection down and closes it; the endpoint
    /// forgets the connection at once. Never waits: the write and the close
    /// run on the I/O thread, behind any write still in flight there, and a
    /// connection that takes nothing within LogoutTimeoutMs is closed anyway
    /// ("could not disconnect: ..." is printed for a failed write). Throws
    /// boost::system::system_error (not_connected) without a connection.
    void sendLogoutImmidiately(LogoutType::LogoutType type, CommEndpoint* destination);
    /// Sends a Ping datagram to the endpoint's UDP address now, not queued.
    void sendPing(CommEndpoint* destination);

    // --- regions and load ------------------------------------------------
    /// Region populations win over the cell vectors; neither is sent unless
    /// overloaded.
    void sendServerStatus(uint32_t cpuLoad, bool overloaded, std::vector<unsigned int> const* twoXtwoXtwo,
                          std::vector<unsigned int> const* threeXthreeXthree,
                          std::map<unsigned int, unsigned int> const* regionPopulations, CommEndpoint* destination);
    /// The map `target` must know: itself, its neighbours and, given `other`,
    /// `other` and its neighbours. Both are controlling servers.
    void sendRegionUpdate(CommEndpoint* target, CommEndpoint* other);

    // --- flush -------------------------------------------------------------
    /// Sends everything queued this tick, in the program's order.
    void sendMessages();
    /// Forget everything queued for `endpoint`, on both sides.
    void wantToDeleteEndpoint(CommEndpoint* endpoint);

    /// Server: broadcasts to clients and watchers go through `filter` (not
    /// owned; null: to everyone, the plain way). With a filter, clients and
    /// watchers are not sent every player on login either: the filter
    /// describes what they are to hear of.
    void setBroadcastFilter(BroadcastFilter* filter) { broadcastFilter = filter; }
    BroadcastFilter* getBroadcastFilter() const { return broadcastFilter; }

    /// How long a Logout of sendLogoutImmidiately may take before its
    /// connection is closed anyway.
    static constexpr int LogoutTimeoutMs = 5000;

private:
    void sendConnectToNearBy(std::string host, std::string port, Vector3 min, Vector3 max, bool isYourNewMaster,
                             CommEndpoint* destination, int64_t serverId);

    Network& network;
    MessageSender* clientSide;
    MessageSender* serverSide;
    BroadcastFilter* broadcastFilter = nullptr;
    /// The controls message, kept: its orientation is not made anew for every
    /// ClientUpdate (twenty a second).
    Veltra::ClientUpdate controls;
};
