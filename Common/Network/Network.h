#pragma once
#include "Common/Debug/ThreadCheck.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/ClusterLogin.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/OutgoingConnector.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherRegistry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

class Network;
class RegionHandler;
class SceneGraph;
class WorldNetworkHooks;

/// The parts one program's network layer is built from. Each program passes
/// its own to Network::init; tests pass theirs.
class NetworkProgram {
public:
    /// Where the shared network code acts differently per program. Each
    /// program's parts set what holds for it; the facade keeps a copy, and
    /// the sender, the dispatcher and the cluster login read it from there.
    struct Conduct {
        // --- the facade and the sender ---
        /// Binds the UDP socket to the given port; otherwise to a free one.
        bool listens = false;
        /// Keeps a second set of send queues, flushed before the first.
        bool serverQueues = false;
        /// Server and Coordinator endpoints are sent to through that second
        /// set; otherwise every send goes through the first.
        bool peersOnServerQueues = false;
        /// Players' clients log in here: a Welcome names this node and the
        /// region the player is in, every flush starts with the broadcasts to
        /// every player and watcher, and the world's projectiles and dead
        /// players are reported (see connectsWorld).
        bool servesPlayers = false;
        /// Whether the game objects of the facade's world report to it
        /// (broadcasts, dead players, deleted endpoints): the facade sets its
        /// hooks on its world. One facade per world should.
        bool connectsWorld = false;
        /// In a login with the cluster secret this node answers as the
        /// coordinator; otherwise as the server of its node id.
        bool provesAsCoordinator = false;

        // --- the shared handlers of the dispatcher ---
        /// Record each datagram's source as the sender's UDP address.
        bool updatesUdpEndpoint = false;
        /// New-player logins create a player.
        bool acceptsNewPlayers = false;
        /// Returning players', watchers' and servers' logins.
        bool acceptsPeers = false;
        /// ObjectInfo, ObjectUpdate and ObjectDestroy change the world.
        bool handlesObjects = false;
        /// Objects created from an ObjectInfo are replicas.
        bool marksReplicas = false;
        /// ObjectInfo and ObjectDestroy are taken from game servers only: a
        /// client must not create or remove objects on a server.
        bool objectsFromServersOnly = false;
        /// The dispatcher issues qports and the facade takes the first for
        /// itself; elsewhere getNextQport returns 0.
        bool issuesQports = false;
        /// The first ObjectInfo aligns the synced clock, and sample ages
        /// count only once it is aligned.
        bool syncsClockOnObjectInfo = false;
    };

    explicit NetworkProgram(Conduct conduct_) : conduct(conduct_) {}
    virtual ~NetworkProgram() = default;

    Conduct const conduct;
    /// The program's dispatcher subclass.
    virtual std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) = 0;
    /// The program's receiver subclass reading `udpSocket`; `port` is the
    /// listening port of programs that accept connections. Not started yet.
    virtual std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network& network, boost::asio::io_context* io,
                                                                 boost::asio::ip::udp::socket* udpSocket,
                                                                 short port) = 0;
    /// Server: its watcher manager. Others have none.
    virtual std::unique_ptr<WatcherRegistry> makeWatcherManager(Network& /*network*/) { return nullptr; }
    /// A send-queue set; the client's logs its TCP sends.
    virtual std::unique_ptr<MessageSender> makeMessageSender(boost::asio::io_context* io,
                                                             boost::asio::ip::udp::socket* udpSocket,
                                                             SenderSide side) {
        return std::make_unique<MessageSender>(io, udpSocket, side);
    }
    /// The program's region handler (server, coordinator); null: the installed one.
    virtual RegionHandler* regionHandler() { return nullptr; }
};

/// The program's way to the network: owns the UDP socket, the send queues, the
/// protocol sender, the receiver and the dispatcher, the link to the
/// coordinator and this node's identity.
///
/// Programs use getInstance(); tests may construct their own, several in one
/// process. Everything is touched on the main thread, except the UDP socket
/// and the receiver, which the I/O thread uses once init has returned.
class Network {
public:
    static Network* getInstance();

    Network();
    /// Stop the I/O thread first: pending handlers refer to the parts.
    ~Network();
    Network(Network const&) = delete;
    Network& operator=(Network const&) = delete;

    /// Builds the program's parts, which work on `world` (not owned; it
    /// outlives the facade) from now on. Server and coordinator bind the UDP
    /// socket to `port` on every address, the client to a free port; `port`
    /// becomes the port text either way. A server takes its own qport here
    /// (node id must be set first). Throws when the socket cannot be bound.
    void init(short port, boost::asio::io_context* io, NetworkProgram& program, SceneGraph& world);
    /// The client's form: the number only becomes the port text.
    void init(boost::asio::io_context* io, NetworkProgram& program, SceneGraph& world) {
        init(12345, io, program, world);
    }

    /// Opens a TCP connection for `endpoint` and starts reading it. `io` null:
    /// the facade's. Waits for the I/O thread's resolve and connect, at most
    /// OutgoingConnector::DefaultDeadline: for start-up and tests only, never
    /// from the tick (which uses connectAsync).
    bool connectTo(CommEndpoint* endpoint, std::string host, std::string port, boost::asio::io_context* io);
    bool connectToCoordinator(std::string host, std::string port, boost::asio::io_context* io);
    /// connectToCoordinator's connect alone: the socket, not yet read, for a
    /// login through the cluster login (ClusterLogin::logIn); null on failure.
    TcpSocketPtr reachCoordinator(std::string host, std::string port, boost::asio::io_context* io);

    /// Starts connecting to host:port without waiting; `done` runs on the main
    /// thread in a later dispatchReceivedMessages with the connected socket (not
    /// yet read: pass it to adoptConnection) or null and the reason.
    void connectAsync(std::string const& host, std::string const& port, OutgoingConnector::Done done);
    /// `endpoint` takes `socket` as its connection, which is read from now on.
    void adoptConnection(CommEndpoint* endpoint, TcpSocketPtr socket);
    /// Connects still running; the server's checks use it to start one at a time.
    size_t connectsPending() const { return connector ? connector->pending() : 0; }

    /// The cluster secret servers' logins prove; null (the default): none.
    /// Before or after init.
    void setClusterSecret(std::shared_ptr<ClusterSecret const> secret);
    /// Servers' logins with the cluster secret; null before init.
    ClusterLogin* getClusterLogin() const { return clusterLogin.get(); }

    /// Hands every received event to the dispatcher, which works on the
    /// facade's world; once per tick.
    void dispatchReceivedMessages();

    /// No queue or list may refer to `endpoint` afterwards. Call before an
    /// endpoint is destroyed or stops being a valid destination.
    void wantToDeleteEndpoint(CommEndpoint* endpoint);

    /// Client: forwards to its dispatcher.
    void sendOutWatchUDPHolePunch();
    void disconnectFromDistantServers();

    Sender* getSender() const { return sender.get(); }
    MessageSender* getClientSideSender() const { return clientSideSender.get(); }
    MessageSender* getServerSideSender() const { return serverSideSender.get(); }
    AbstractPacketReceiver* getReceiver() const { return receiver.get(); }
    MessageDispatcher* getDispatcher() const { return dispatcher.get(); }
    WatcherRegistry* getWatcherManager() const { return watcherManager.get(); }
    RegionHandler* getRegionHandler() const;
    boost::asio::ip::udp::socket* getUdpSocket() const { return udpSocket.get(); }
    boost::asio::io_context* getIoService() const { return ioService; }
    /// The world the dispatcher, the sender and the watcher manager work on;
    /// the one given to init (call only after it).
    SceneGraph& world() const { return *scene; }
    CommEndpoint* getCoordinatorEndpoint() { return &coordinatorEndpoint; }
    /// The parts' conduct; all off before init.
    NetworkProgram::Conduct const& conduct() const { return programConduct; }

    uint32_t getQport() const { return qport; }
    /// Also the qport the send queues put at the head of datagrams.
    void setQport(uint32_t value);
    uint64_t getNodeId() const { return nodeId; }
    /// Also the node id of every diagnostic line.
    void setNodeId(uint64_t value);
    std::string const& getPortText() const { return portText; }

private:
    class WorldHooks;

    /// The connect of connectTo, waiting at most the connector's deadline.
    TcpSocketPtr connectWithin(std::string const& host, std::string const& port, boost::asio::io_context* io);

    // Declared first, destroyed last: the receiver and the senders use it.
    std::unique_ptr<boost::asio::ip::udp::socket> udpSocket;
    CommEndpoint coordinatorEndpoint{CommEndpointTypes::Coordinator};
    uint32_t qport = 0xFFFFFFFFu;
    uint64_t nodeId = 0;
    std::string portText;
    std::unique_ptr<MessageSender> clientSideSender;
    std::unique_ptr<MessageSender> serverSideSender;
    std::unique_ptr<Sender> sender;
    std::unique_ptr<WatcherRegistry> watcherManager;
    std::unique_ptr<MessageDispatcher> dispatcher;
    std::unique_ptr<AbstractPacketReceiver> receiver;
    std::unique_ptr<WorldHooks> worldHooks;
    std::unique_ptr<OutgoingConnector> connector;
    std::shared_ptr<ClusterSecret const> clusterSecret;
    std::unique_ptr<ClusterLogin> clusterLogin;
    OwnerThread mainThread;  ///< dispatch and connects: the main thread only
    boost::asio::io_context* ioService = nullptr;
    RegionHandler* regionHandler = nullptr;
    SceneGraph* scene = nullptr;  ///< not owned; set by init
    NetworkProgram::Conduct programConduct;
};
