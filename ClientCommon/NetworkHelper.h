#pragma once
#include "ClientCommon/Network/WatchedHost.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ClientObserver;
class Quaternion;
class IoThread;
class ServerConnector;
class Network;
class SceneGraph;

/// The client's way onto the network: starts the facade and the I/O thread,
/// connects to the first server and logs in, and keeps the master connection.
/// The facade works on the world the helper is given (not owned; it outlives
/// the helper), which keeps the player's own ship.
///
/// Programs use getInstance() (on the process-wide facade and world); tests
/// construct their own around their own facade. The swarm gives every player
/// a helper and a world of its own on one shared I/O context, which the
/// swarm runs on its single I/O thread. Main thread only, except exitProgram.
class NetworkHelper {
public:
    /// How the client ends: status and the reason, as printed. The default
    /// flushes standard output and ends the process at once (it may be called
    /// on the I/O thread, where running static destructors would race the
    /// main thread). Must be safe to call from any thread.
    using ExitHandler = std::function<void(int status, std::string const& reason)>;

    /// No UDP datagram for this long ends the client with status 1; the
    /// command line cannot change it.
    static constexpr std::chrono::seconds UdpSilenceLimit{15};

    static NetworkHelper* getInstance();

    /// A helper with a facade of its own (tests; several may live in one
    /// process).
    explicit NetworkHelper(SceneGraph& world);
    /// `network` (not owned) must outlive this helper.
    NetworkHelper(Network& network, SceneGraph& world);
    /// A helper with a facade of its own on `sharedIo`, which the caller runs
    /// on a thread of its own and stops before it destroys this helper. No
    /// thread is started here.
    NetworkHelper(boost::asio::io_context& sharedIo, SceneGraph& world);
    /// A helper on the caller's facade and I/O context, both of which must
    /// outlive it; no thread is started here (the fuzz target polls `io`).
    NetworkHelper(Network& network, boost::asio::io_context& io, SceneGraph& world);
    /// Stops the I/O thread (if it owns one).
    ~NetworkHelper();
    NetworkHelper(NetworkHelper const&) = delete;
    NetworkHelper& operator=(NetworkHelper const&) = delete;

    /// Starts the network and the I/O thread and starts connecting to
    /// `host`:`port`; never waits. When the connection is made (handed back
    /// by a later dispatch) the master is set, a type 0 login is queued for
    /// the next flush and the observer hears onConnected; when it cannot be
    /// made the reason is printed and the client ends with status 1 ("could
    /// not connect"). True once the attempt is under way. `udpTimeout` is
    /// accepted for the command line's sake and not used.
    bool connect(std::string const& host, std::string const& port, unsigned int udpTimeout);
    /// Between connect and the outcome of its connection.
    bool isConnecting() const { return connecting; }
    /// Start-up only, before the first frame: hands back connect's outcome,
    /// waiting at most the connector's deadline for it. True when the server
    /// took the connection (a failure has gone to the exit handler).
    bool waitForConnection();
    /// Stops the I/O service and joins its thread (own I/O context only).
    void disconnect();
    /// Ends this client's traffic without touching a shared I/O context:
    /// closes its connections and its UDP socket and stops its silence
    /// timer, on the I/O thread. The parts stay alive (handlers may still
    /// refer to them) until the helper is destroyed.
    void closeConnections();

    /// Sends a control to the master, and copies to the watched servers the
    /// ship is about to fly into (see ClientMessageDispatcher::sendControls).
    void sendControls(Quaternion const& orientation, uint32_t bits);

    /// Ends the client through the installed exit handler.
    void exitProgram(int status, std::string const& reason);
    void setExitHandler(ExitHandler handler) { exitHandler = std::move(handler); }
    void setObserver(ClientObserver* value) { observer = value; }
    /// How servers are reached (default: FacadeConnector on this helper's
    /// facade). Not null.
    void setConnector(std::unique_ptr<ServerConnector> value);
    ServerConnector& getConnector() const { return *connector; }
    ClientObserver* getObserver() const { return observer; }
    /// Before connect: a shorter silence limit (tests).
    void setUdpSilenceLimit(std::chrono::milliseconds limit) { silenceLimit = limit; }
    std::chrono::milliseconds getUdpSilenceLimit() const { return silenceLimit; }

    Network& getNetwork() const { return network; }
    SceneGraph& getWorld() const { return world; }
    boost::asio::io_context* getIoService() { return &io; }
    /// What the receiver has read so far (I/O thread counts, any thread reads).
    uint64_t bytesReceived() const;
    uint64_t datagramsReceived() const;
    /// What the send queues have sent so far.
    uint64_t bytesSent() const;
    /// UDP events kept between two dispatches; set before connect. The
    /// swarm's players take fewer than the single client's default.
    void setUdpQueueCapacity(size_t capacity) { udpQueueCapacity = capacity; }
    size_t getUdpQueueCapacity() const { return udpQueueCapacity; }

    /// The master server; its endpoint has role Server. Null endpoint before
    /// connect and after a failed one.
    watched_host master;
    /// The player name sent in logins.
    std::string name = "Unnamed Client";

private:
    // Order matters: the facade's sockets and timers live on `io`, so the
    // facade goes before it, and the I/O thread (stopped first) after both.
    std::unique_ptr<boost::asio::io_context> ownedIo;
    boost::asio::io_context& io;
    std::unique_ptr<Network> ownedNetwork;
    Network& network;
    SceneGraph& world;
    std::unique_ptr<IoThread> ioThread;
    ExitHandler exitHandler;
    std::unique_ptr<ServerConnector> connector;
    ClientObserver* observer = nullptr;
    /// Whether this helper installed the world's removal filter.
    bool filterInstalled = false;
    std::chrono::milliseconds silenceLimit = UdpSilenceLimit;
    size_t udpQueueCapacity;
    bool connecting = false;
};
