#pragma once
#include "Common/Network/EventRecycler.h"
#include "Common/Network/NetworkEvent.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/// The receiving half of the network layer. On the I/O thread it reads TCP
/// connections and the program's UDP socket, cuts the bytes into messages,
/// answers Ping with Pong at once and queues everything else as events; on the
/// main thread dispatch() hands the queued events to the dispatcher.
///
/// Threads: every handle* function and the leftovers run on the I/O thread;
/// dispatch, getUDPPackets and getTCPPackets on the main thread. The two meet
/// only at the UDP and TCP queues (one mutex each).
/// Owns no socket: the UDP socket is the facade's, TCP sockets are shared with
/// the endpoints.
class AbstractPacketReceiver {
public:
    /// Bytes taken by one read of a connection or one datagram; the rest of a
    /// longer datagram is cut off by the kernel.
    static constexpr size_t ReadBufferBytes = 2048;
    /// UDP events kept between two dispatches; beyond that the oldest go, so a
    /// flood costs stale updates instead of memory.
    static constexpr size_t UdpQueueCapacity = 50000;
    /// Message events one connection may have waiting between two dispatches.
    /// No program sends that many in a tick, nor in seconds of a stalled
    /// client; a peer that does is flooding us, and its connection is closed
    /// rather than letting the TCP queue grow without bound.
    static constexpr size_t MaxQueuedEventsPerConnection = 100000;
    /// Longest a connection may hold the start of a frame without completing
    /// one; then it is closed, so a peer cannot pin the bytes of half frames.
    static constexpr std::chrono::milliseconds DefaultHalfFrameLimit{10000};

    /// What precedes the frames of a received datagram.
    enum class DatagramHead {
        None,   ///< coordinator and client: the whole datagram is frames
        Qport,  ///< server: the sender's 4-byte qport, then frames
    };

    /// `udpSocket` is the facade's bound socket; both must outlive the receiver.
    /// Nothing is read until start(). `udpQueueCapacity` UDP events are kept
    /// between two dispatches (the ring is allocated up front).
    AbstractPacketReceiver(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                           DatagramHead head, size_t udpQueueCapacity = UdpQueueCapacity);
    virtual ~AbstractPacketReceiver() = default;

    AbstractPacketReceiver(AbstractPacketReceiver const&) = delete;
    AbstractPacketReceiver& operator=(AbstractPacketReceiver const&) = delete;

    /// Starts receiving datagrams and watching half frames. Call once the
    /// receiver (subclass included) is fully built: a completion may run on
    /// the I/O thread at once.
    void start();

    /// Set before start(); tests shorten it.
    void setHalfFrameLimit(std::chrono::milliseconds limit) { halfFrameLimit = limit; }
    /// Connections holding part of a frame now (I/O thread's count).
    size_t connectionsWithHalfFrames() const { return halfFrames.load(std::memory_order_relaxed); }

    /// Starts reading `socket` (on the I/O thread); reading goes on until the
    /// connection fails or ends, which queues one ClosedConnection event.
    void asyncReceive(TcpSocketPtr socket);

    /// Bytes of every completed read and datagram, and the datagrams, so far.
    /// Counted on the I/O thread; any thread may read them.
    uint64_t bytesReceived() const { return receivedBytes.load(std::memory_order_relaxed); }
    uint64_t datagramsReceived() const { return receivedDatagrams.load(std::memory_order_relaxed); }

    /// Queue one event; any thread.
    void addTCPNetworkEvent(NetworkEventPtr event);
    void addUDPNetworkEvent(NetworkEventPtr event);

    /// Takes one event on the main thread; what a dispatcher's dispatchEvent does.
    using EventHandler = std::function<bool(NetworkEventPtr)>;

    /// Hand every queued event of that queue to `handler`, oldest first.
    /// Main thread. Events queued meanwhile wait for the next call. An
    /// exception from the handler is reported and the next event follows.
    void getUDPPackets(EventHandler const& handler);
    void getTCPPackets(EventHandler const& handler);
    /// UDP, then TCP. Called once per tick.
    void dispatch(EventHandler const& handler);

    /// The same for any dispatcher with `bool dispatchEvent(NetworkEventPtr)`
    /// (MessageDispatcher and its program variants). Kept generic so the
    /// receiver does not link the protocol layer above it.
    template <class Dispatcher>
    void getUDPPackets(Dispatcher* dispatcher) {
        getUDPPackets(handlerFor(dispatcher));
    }
    template <class Dispatcher>
    void getTCPPackets(Dispatcher* dispatcher) {
        getTCPPackets(handlerFor(dispatcher));
    }
    template <class Dispatcher>
    void dispatch(Dispatcher* dispatcher) {
        dispatch(handlerFor(dispatcher));
    }

protected:
    virtual void handleTCPReceive(boost::system::error_code const& error, char const* buffer, size_t bytes,
                                  TcpSocketPtr const& socket);
    /// Closes the connection, drops its held-back bytes and queues one
    /// ClosedConnection event. No read is started on the socket again.
    virtual void handleTCPError(boost::system::error_code const& error, TcpSocketPtr const& socket);
    /// A subclass that overrides this must call the base version.
    virtual void handleUDPReceive(boost::system::error_code const& error, char const* buffer, size_t bytes);

    /// A latency probe was answered; I/O thread, so the round trip does not
    /// include the wait for the next tick. The default tells the statistics log.
    virtual void pongReceived(uint32_t serial);

    boost::asio::io_context* ioService;

private:
    using ReadBuffer = std::array<char, ReadBufferBytes>;

    /// The start of a frame a connection holds, and since when it has made
    /// no progress (no frame completed).
    struct HeldBytes {
        std::string bytes;
        std::weak_ptr<boost::asio::ip::tcp::socket> socket;
        std::chrono::steady_clock::time_point since;
    };

    void startTcpRead(TcpSocketPtr const& socket);
    void watchHalfFrames();
    void closeStalledConnections();
    /// Queues a read's events under one lock; returns how many events of this
    /// connection now wait for the main thread.
    size_t addTcpMessageEvents(std::vector<NetworkEventPtr>& events, TcpSocketPtr const& socket);
    void startUdpReceive();
    void handleDatagram(char const* buffer, size_t bytes);
    void answerPing(uint32_t serial);
    template <class Dispatcher>
    static EventHandler handlerFor(Dispatcher* dispatcher) {
        return [dispatcher](NetworkEventPtr event) { return dispatcher->dispatchEvent(std::move(event)); };
    }
    static void dispatchOne(EventHandler const& handler, NetworkEventPtr const& event);

    boost::asio::ip::udp::socket* udpSocket;
    DatagramHead datagramHead;

    // I/O thread only.
    ReadBuffer udpBuffer{};
    boost::asio::ip::udp::endpoint udpSender;
    std::unordered_map<boost::asio::ip::tcp::socket*, HeldBytes> leftovers{11};
    // The events of the read or datagram being parsed.
    std::vector<NetworkEventPtr> parsed;
    std::chrono::milliseconds halfFrameLimit = DefaultHalfFrameLimit;
    std::unique_ptr<boost::asio::steady_timer> halfFrameTimer;
    std::atomic<size_t> halfFrames{0};

    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint64_t> receivedDatagrams{0};

    std::mutex udpMutex;
    boost::circular_buffer<NetworkEventPtr> udpQueue;
    std::mutex tcpMutex;
    std::vector<NetworkEventPtr> tcpQueue;
    std::unordered_map<boost::asio::ip::tcp::socket*, size_t> tcpQueuedPerConnection;

    // Main thread only: the queue being dispatched, swapped out under the lock
    // so the I/O thread never waits for the game's handlers.
    boost::circular_buffer<NetworkEventPtr> udpDraining;
    std::vector<NetworkEventPtr> tcpDraining;

    // Dispatched message events go back to the parsing side for reuse.
    EventRecycler recycler;
};
