#pragma once
#include "Common/Network/CommEndpoint.h"

#include "Object.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace TransportType {
enum TransportType {
    TCP = 0,
    UDP = 1,
};
}  // namespace TransportType

/// Which of the facade's two senders this is; picks the statistics slots.
enum class SenderSide {
    ClientSide,  ///< traffic to clients and watchers ("CS" columns)
    ServerSide,  ///< traffic to servers and the coordinator ("SS" columns)
    Other,       ///< not one of the facade's two: counts nothing
};

/// One broadcast datagram or TCP buffer, framed once and shared by every
/// recipient's send. Held by std::shared_ptr: the last send to finish (or the
/// flush, for skipped recipients) frees it, exactly once.
class BroadcastBuffer {
public:
    explicit BroadcastBuffer(std::string bytes);
    ~BroadcastBuffer();
    BroadcastBuffer(BroadcastBuffer const&) = delete;
    BroadcastBuffer& operator=(BroadcastBuffer const&) = delete;

    std::string const buffer;

    /// Buffers alive in the process; lets tests and leak checks see that each
    /// was freed.
    static long liveCount();

private:
    static std::atomic<long> live;
};

/// Collects the frames of one tick and sends them in bulk at the flush. Frames
/// for the same destination and transport share a buffer up to 1400 bytes;
/// broadcasts are framed once for all recipients.
///
/// Threads: queueing and flushing on the main thread only. Every socket
/// operation is handed to the I/O thread (the one running `ioService`), where
/// the completions run too. Writes to one TCP connection leave in the order
/// they were flushed, one at a time (TcpWriteQueue).
///
/// Queues are keyed by endpoint address: an endpoint that goes away must be
/// passed to wantToDeleteEndpoint first.
class MessageSender {
public:
    /// Bytes one buffer may reach, qport included, before a new one is begun.
    static constexpr unsigned int BufferLimitBytes = 1400;
    /// Time a UDP broadcast flush may take, from the flush on the main thread
    /// to the sends on the I/O thread, before the rest of its datagrams are
    /// dropped and counted instead of queueing up.
    static constexpr int64_t BroadcastBudgetMs = 11;
    /// Broadcast sends between two looks at the clock within one datagram's
    /// recipients (the clock is read before each datagram as well).
    static constexpr size_t BudgetCheckInterval = 64;
    /// Broadcast datagrams handed to the kernel in one system call at most.
    static constexpr size_t SendBatch = 64;

    /// `udpSocket` is the facade's bound socket; both must outlive the sender.
    MessageSender(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket, SenderSide side);
    virtual ~MessageSender() = default;
    MessageSender(MessageSender const&) = delete;
    MessageSender& operator=(MessageSender const&) = delete;

    /// This node's qport, put at the head of datagrams to non-client peers.
    void setOwnQport(uint32_t qport) { ownQport = qport; }
    uint32_t getOwnQport() const { return ownQport; }

    // Per destination. ObjectUpdate and ObjectInfo get the synced time stamped
    // into `timestamp` first; the message passed in is changed.
    void queue(Veltra::ObjectUpdate& message, CommEndpoint* destination);
    void queue(Veltra::ClientUpdate& message, CommEndpoint* destination);
    void queue(Veltra::ObjectInfo& message, CommEndpoint* destination);
    void queue(Veltra::ObjectDestroy& message, CommEndpoint* destination);
    void queue(Veltra::ServerStatus& message, CommEndpoint* destination);
    void queue(Veltra::RegionUpdate& message, CommEndpoint* destination);
    void queue(Veltra::Logout& message, CommEndpoint* destination);
    void queue(Veltra::TransferPlayerTo& message, CommEndpoint* destination);
    void queue(Veltra::CoordinatorWelcome& message, CommEndpoint* destination);
    void queue(Veltra::ServerWelcome& message, CommEndpoint* destination);
    void queue(Veltra::Login& message, CommEndpoint* destination);
    void queue(Veltra::TransferControl& message, CommEndpoint* destination);
    void queue(Veltra::Welcome& message, CommEndpoint* destination);
    void queue(Veltra::ConnectToNearBy& message, CommEndpoint* destination);
    void queue(Veltra::LoginProof& message, CommEndpoint* destination);

    // To every recipient of the next broadcast flush.
    void broadcast(Veltra::ObjectUpdate& message);
    void broadcast(Veltra::ObjectInfo& message);
    /// By UDP for a projectile (`type` 1), by TCP otherwise.
    void broadcast(Veltra::ObjectDestroy& message, int type);

    /// Sends both broadcast queues to `recipients` and empties them. UDP
    /// datagrams not yet sent once BroadcastBudgetMs have passed since this
    /// call began (the sends run on the I/O thread, which may be busy, and
    /// wait for the socket when its buffer is full) are dropped and counted
    /// ("Dropped UDP Pgk"), with one NOTICE line.
    void sendQueuedBroadcastMessages(std::list<CommEndpoint*> const& recipients);

    struct BroadcastRun;
    /// One broadcast flush of one or more groups: its time budget and the
    /// datagrams of its groups not yet handed to the I/O thread. Small groups
    /// are gathered until they make a batch (SendBatch sends), so that the
    /// I/O thread hands them to the kernel together, while it already sends
    /// the batches before.
    struct BroadcastBudget {
        int64_t start = 0;  ///< Timer::getCurrentTime() when the flush began
        /// Set once the budget ran out (the flush's UDP broadcasts are dropped
        /// from then on and its NOTICE is printed). The flush's sends on the
        /// I/O thread share it; only that thread touches it.
        std::shared_ptr<bool> dropping = std::make_shared<bool>(false);
        /// Datagrams gathered and not yet handed over (null while there are
        /// none). Main thread.
        std::shared_ptr<BroadcastRun> udp;
    };
    /// Sends `udpBuffers` and `tcpBuffers` (whole datagrams and TCP buffers,
    /// each built once) to every one of `recipients` and empties them, under
    /// `budget`; the last datagrams of a flush may wait for finishBroadcast.
    /// sendQueuedBroadcastMessages is one such group with the sender's own
    /// queues.
    void sendBroadcastGroup(std::list<std::string>& udpBuffers, std::list<std::string>& tcpBuffers,
                            std::list<CommEndpoint*> const& recipients, BroadcastBudget& budget);
    /// Hands the flush's gathered datagrams to the I/O thread. Each group's
    /// buffers go to every one of its recipients, the groups in the order
    /// they were sent; datagrams not yet sent once BroadcastBudgetMs have
    /// passed since `budget.start` are dropped and counted, with one NOTICE
    /// line for the flush.
    void finishBroadcast(BroadcastBudget& budget);
    /// Sends every per-destination queue and empties them. Destinations
    /// without an address for the transport lose their buffers.
    void sendQueuedMessages();

    /// Forget everything queued for `endpoint`.
    void wantToDeleteEndpoint(CommEndpoint* endpoint);

    /// Appends `frame` to the last buffer of `queue`, or to a new one when it
    /// would pass `limit` (a buffer keeps size + frame + 1 <= limit). Frames
    /// are never split or reordered; an oversize frame gets a buffer of its own.
    void appendMsgToQueue(std::string const& frame, std::list<std::string>& queue, unsigned int limit,
                          bool withQport);
    /// An empty buffer, or one holding this node's qport.
    std::string allocateNewBuffer(bool withQport) const;
    /// Datagrams to every role but Client start with our qport.
    static bool useQport(CommEndpoint const* endpoint);

    /// Statistics for one finished send.
    void packageSent(TransportType::TransportType transport, size_t bytes);
    /// Bytes of every finished send so far (counted on the I/O thread).
    uint64_t bytesSent() const { return sentBytes.load(std::memory_order_relaxed); }

    /// Queued buffers, for tests and diagnostics.
    std::list<std::string> const* udpQueueOf(CommEndpoint* endpoint) const;
    std::list<std::string> const* tcpQueueOf(CommEndpoint* endpoint) const;
    std::list<std::string> const& udpBroadcastQueue() const { return udpBroadcasts; }
    std::list<std::string> const& tcpBroadcastQueue() const { return tcpBroadcasts; }

protected:
    /// Called before each per-destination TCP write is started; the client
    /// logs it.
    virtual void beforeTcpSend() {}

private:
    using QueueMap = std::unordered_map<CommEndpoint*, std::list<std::string>>;

    /// One flush's per-destination datagrams on their way to the I/O thread.
    /// The I/O thread hands it back once they are sent, and the next flush
    /// copies its datagrams into the room the strings kept: a player's few
    /// datagrams a flush cost no allocation on either thread.
    struct DatagramBatch {
        std::vector<std::string> bytes;
        std::vector<boost::asio::ip::udp::endpoint> addresses;
        size_t count = 0;
        void add(std::string const& datagram, boost::asio::ip::udp::endpoint const& to);
    };

    void queueUdp(std::string const& frame, CommEndpoint* destination);
    void queueTcp(std::string const& frame, CommEndpoint* destination);
    /// The queue of `destination` in `queues`, made from a spare entry when
    /// there is one.
    std::list<std::string>& queueFor(QueueMap& queues, CommEndpoint* destination);
    /// appendMsgToQueue for the per-destination queues: a new buffer is a
    /// spare one when there is one.
    void appendToOwnQueue(std::string const& frame, std::list<std::string>& queue, bool withQport);
    /// Empties `queues` into the spares (up to MaxSpares of each kind).
    void keepAsSpares(QueueMap& queues);
    /// Main thread: the batch the I/O thread handed back, or a new one.
    std::unique_ptr<DatagramBatch> takeBatch();
    /// Hands per-destination datagrams to the I/O thread, in order.
    void sendUdp(std::unique_ptr<DatagramBatch> batch);
    /// I/O thread: sends `run` on from where it stopped, until it is done or
    /// the socket must be waited for.
    void continueBroadcast(std::shared_ptr<BroadcastRun> const& run);
    /// I/O thread: hands `count` prepared datagrams to the kernel in as few
    /// calls as it takes; how many were done with (sent, or failed for good),
    /// fewer than `count` when the next one has to wait for the socket.
    size_t sendBatchNow(mmsghdr* headers, size_t count);
    /// I/O thread: sends the datagram at once if nothing of ours waits for
    /// the socket and the socket takes it; true when that was done (or it
    /// failed for good), false when it has to wait.
    bool sendNow(std::string const& bytes, boost::asio::ip::udp::endpoint const& to, bool broadcast);
    /// I/O thread: sends one datagram, at once when the socket takes it.
    void sendDatagram(std::shared_ptr<std::string const> const& bytes, boost::asio::ip::udp::endpoint const& to,
                      bool broadcast);
    /// I/O thread: sends one datagram once the socket takes it, behind the
    /// ones already waiting.
    void sendAfterWait(std::shared_ptr<std::string const> const& bytes, boost::asio::ip::udp::endpoint const& to,
                       bool broadcast);
    /// I/O thread: statistics and diagnostics of one finished datagram send.
    void datagramSent(boost::system::error_code const& error, size_t bytes, bool broadcast);
    void sendTcp(std::vector<std::pair<std::shared_ptr<std::string const>, TcpSocketPtr>> writes, bool broadcast);

    QueueMap udpQueues{11};
    QueueMap tcpQueues{11};
    /// Emptied entries and buffers of flushed per-destination queues (main
    /// thread): queueing takes them before it allocates.
    static constexpr size_t MaxSpares = 64;
    std::vector<QueueMap::node_type> spareEntries;
    std::list<std::string> spareBuffers;
    /// The batch the I/O thread handed back.
    std::mutex spareBatchMutex;
    std::unique_ptr<DatagramBatch> spareBatch;
    std::list<std::string> tcpBroadcasts;
    std::list<std::string> udpBroadcasts;
    boost::asio::io_context* ioService;
    boost::asio::ip::udp::socket* udpSocket;
    SenderSide side;
    uint32_t ownQport = 0;
    /// Asynchronous datagram sends of this sender not yet completed; while
    /// there are any, later datagrams queue behind them. I/O thread only.
    size_t udpSendsWaiting = 0;
    std::atomic<uint64_t> sentBytes{0};
};
