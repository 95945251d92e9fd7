/*
 * Implements the network facade. init builds the program's parts from a NetworkProgram in a fixed
 * order, sets the facade's hooks on the world when the conduct asks for it, and starts the
 * receiver last. Blocking connects poll a one-off connector until it reports or its deadline
 * passes. connectAsync hands the attempt to the shared connector, which dispatchReceivedMessages
 * polls once per tick before it runs the dispatcher over received events and expires cluster
 * logins. Endpoint deletions go to both the dispatcher and the sender, so neither keeps a pointer
 * to the endpoint.
 */
#include "Common/Network/Network.h"

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Scene/SceneGraph.h"

#include <chrono>
#include <thread>

/// Where the game objects reach this facade. The server reports broadcasts
/// and dead players; every program reports deleted player endpoints.
class Network::WorldHooks : public WorldNetworkHooks {
public:
    explicit WorldHooks(Network& network_) : network(network_) {}

    void broadcastCreateObject(Projectile& projectile) override {
        // Only a program that serves players broadcasts; elsewhere the projectile event is dropped
        // without a trace.
        if (network.programConduct.servesPlayers) network.sender->broadcastCreateObject(&projectile);
    }
    void broadcastObjectDestroy(Projectile& projectile) override {
        if (network.programConduct.servesPlayers) network.sender->broadcastObjectDestroy(&projectile);
    }
    bool sendDeadPlayerToCoordinator(Player& player) override {
        // False means the transfer was not queued: either this program does not serve players or
        // the coordinator has no TCP socket yet.
        if (!network.programConduct.servesPlayers) return false;
        // Without the coordinator's connection the message would be dropped
        // at the flush; report it as not sent so the player asks again.
        if (!network.coordinatorEndpoint.getTcpSocket()) return false;
        network.sender->sendTransferControl(&player, &network.coordinatorEndpoint, true);
        return true;
    }
    void wantToDeleteEndpoint(Player& player) override { network.wantToDeleteEndpoint(&player); }

private:
    Network& network;
};

Network* Network::getInstance() {
    // A function-local static that is created on the first call and never deleted, so its
    // destructor does not run; tests construct their own facades instead.
    static Network* instance = new Network();
    return instance;
}

Network::Network() = default;

Network::~Network() {
    // Clears the world's hooks only if they are still this facade's, so destroying one facade does
    // not unhook another facade that shares the world.
    if (worldHooks && scene && scene->getNetworkHooks() == worldHooks.get()) scene->setNetworkHooks(nullptr);
}

void Network::setQport(uint32_t value) {
    qport = value;
    // Senders that do not exist yet get the value later, through the setQport(qport) call in init.
    if (clientSideSender) clientSideSender->setOwnQport(value);
    if (serverSideSender) serverSideSender->setOwnQport(value);
}

void Network::setNodeId(uint64_t value) {
    nodeId = value;
    Debug::setNodeId(value);
}

RegionHandler* Network::getRegionHandler() const {
    // A program whose parts supply no handler falls back to the installed program handler.
    return regionHandler ? regionHandler : RegionHandler::getProgramHandler();
}

void Network::init(short port, boost::asio::io_context* io, NetworkProgram& programParts, SceneGraph& world) {
    using boost::asio::ip::udp;
    ioService = io;
    scene = &world;
    programConduct = programParts.conduct;
    portText = std::to_string(port);
    regionHandler = programParts.regionHandler();

    udpSocket = std::make_unique<udp::socket>(*io);
    udpSocket->open(udp::v4());
    // Port 0 lets the operating system pick a free port; the client still keeps `port` as its port
    // text.
    const unsigned short bindPort = programConduct.listens ? static_cast<unsigned short>(port) : 0;
    udpSocket->bind(udp::endpoint(boost::asio::ip::address_v4::any(), bindPort));

    if (programConduct.serverQueues)
        serverSideSender = programParts.makeMessageSender(io, udpSocket.get(), SenderSide::ServerSide);
    watcherManager = programParts.makeWatcherManager(*this);
    dispatcher = programParts.makeDispatcher(*this, io);
    receiver = programParts.makeReceiver(*this, io, udpSocket.get(), port);
    clientSideSender = programParts.makeMessageSender(io, udpSocket.get(), SenderSide::ClientSide);
    // Must follow makeDispatcher, because the dispatcher issues the qport.
    if (programConduct.issuesQports) setQport(dispatcher->getNextQport());
    // Re-applies the qport so the client-side sender, created after the server-side one, also gets
    // it. A client that issues no qports keeps the default 0xFFFFFFFF here.
    setQport(qport);
    sender = std::make_unique<Sender>(*this, clientSideSender.get(), serverSideSender.get());

    if (programConduct.connectsWorld) {
        worldHooks = std::make_unique<WorldHooks>(*this);
        world.setNetworkHooks(worldHooks.get());
    }
    connector = std::make_unique<OutgoingConnector>(*io);
    clusterLogin = std::make_unique<ClusterLogin>(*this);
    // Applies a secret that was set before init, when there was no cluster login yet.
    clusterLogin->setSecret(clusterSecret);
    // Last: a completion may run on the I/O thread at once.
    receiver->start();
}

bool Network::connectTo(CommEndpoint* endpoint, std::string host, std::string port, boost::asio::io_context* io) {
    TcpSocketPtr connected = connectWithin(std::move(host), std::move(port), io);
    if (!connected) return false;
    adoptConnection(endpoint, std::move(connected));
    return true;
}

TcpSocketPtr Network::connectWithin(std::string const& host, std::string const& port, boost::asio::io_context* io) {
    if (!io) io = ioService;
    if (!io) {
        DebugLog(LogType::Error, "Missing io service in connect to\n");
        return nullptr;
    }
    // Waiting on the I/O thread would block the very resolve and connect this call waits for.
    if (io->get_executor().running_in_this_thread()) {
        DebugLog(LogType::Error, "Error connect to called on the I/O thread\n");
        return nullptr;
    }
    OutgoingConnector once(*io);
    bool ended = false;
    TcpSocketPtr connected;
    std::string failure;
    // The callback captures locals by reference; they live as long as `once`, which is a local of
    // this function.
    once.start(host, port, [&](TcpSocketPtr socket, std::string const& error) {
        ended = true;
        connected = std::move(socket);
        failure = error;
    });
    // The attempt ends by its own deadline; the margin only covers an I/O
    // thread that is not running at all.
    const auto giveUp = std::chrono::steady_clock::now() + OutgoingConnector::DefaultDeadline + std::chrono::seconds(1);
    // Checks every 2 ms and gives up one second after the connector's own deadline at the latest.
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        once.poll();
    }
    if (!connected)
        DebugPrint("Could not connect to %s:%s: %s\n", host.c_str(), port.c_str(),
                   ended ? failure.c_str() : "no answer");
    return connected;
}

void Network::connectAsync(std::string const& host, std::string const& port, OutgoingConnector::Done done) {
    mainThread.check();
    if (!connector) {
        // Before init there is no connector, so `done` is told of the failure at once, within this
        // call.
        if (done) done(nullptr, "network not initialised");
        return;
    }
    connector->start(host, port, std::move(done));
}

void Network::adoptConnection(CommEndpoint* endpoint, TcpSocketPtr socket) {
    // A null socket is ignored, and the endpoint keeps its previous connection.
    if (!socket) return;
    endpoint->setTcpSocket(socket);
    // Without a receiver, the endpoint holds the socket but nothing reads it.
    if (receiver) receiver->asyncReceive(std::move(socket));
}

bool Network::connectToCoordinator(std::string host, std::string port, boost::asio::io_context* io) {
    TcpSocketPtr connected = reachCoordinator(std::move(host), std::move(port), io);
    if (!connected) return false;
    adoptConnection(&coordinatorEndpoint, std::move(connected));
    return true;
}

TcpSocketPtr Network::reachCoordinator(std::string host, std::string port, boost::asio::io_context* io) {
    DebugPrint("Attempting to connect the coordinator at %s:%s\n", host.c_str(), port.c_str());
    TcpSocketPtr connected = connectWithin(host, port, io);
    if (connected)
        DebugPrint("Connected!\n");
    else
        DebugLog(LogType::Error, "Error in connecting to coordinator\n");
    return connected;
}

void Network::setClusterSecret(std::shared_ptr<ClusterSecret const> secret) {
    clusterSecret = std::move(secret);
    if (clusterLogin) clusterLogin->setSecret(clusterSecret);
}

void Network::dispatchReceivedMessages() {
    mainThread.check();
    // Async connects that have completed have their `done` callbacks run here, on the main thread.
    if (connector) connector->poll();
    if (receiver && dispatcher) {
        // The dispatcher is told of each batch before the receiver hands it that batch's events.
        dispatcher->beforeBatch();
        receiver->dispatch(dispatcher.get());
    }
    if (clusterLogin) clusterLogin->expire();
}

void Network::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    // Both parts are told, because either may still hold the endpoint in a queue or list.
    if (dispatcher) dispatcher->wantToDeleteEndpoint(endpoint);
    if (sender) sender->wantToDeleteEndpoint(endpoint);
}

void Network::sendOutWatchUDPHolePunch() {
    if (dispatcher) dispatcher->sendOutWatchUDPHolePunch();
}

void Network::disconnectFromDistantServers() {
    if (dispatcher) dispatcher->disconnectFromDistantServers();
}
