/*
 * Collects serialized frames per destination, packs them into buffers of at most BufferLimitBytes
 * and, at each flush, hands them to the I/O thread: datagrams through non-blocking sendto or
 * sendmmsg, TCP buffers through TcpWriteQueue. Queueing and flushing run on the main thread; the
 * UDP socket is touched only from work posted to ioService. Broadcast buffers are built once and
 * shared by every recipient, and their UDP sends run under a time budget from the flush onward,
 * dropping what is late. A flush's emptied buffers and map nodes are kept as spares for the next
 * one. udpSendsWaiting keeps datagrams in order: while a send waits for the socket, every
 * immediate send steps back and waits behind it.
 */
#include "Common/Network/MessageSender.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/TcpWriteQueue.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <cerrno>

// Number of BroadcastBuffer objects alive, for reporting only; relaxed ordering is enough because
// nothing else is ordered by it.
std::atomic<long> BroadcastBuffer::live{0};

BroadcastBuffer::BroadcastBuffer(std::string bytes) : buffer(std::move(bytes)) {
    live.fetch_add(1, std::memory_order_relaxed);
}

BroadcastBuffer::~BroadcastBuffer() { live.fetch_sub(1, std::memory_order_relaxed); }

long BroadcastBuffer::liveCount() { return live.load(std::memory_order_relaxed); }

namespace {

// A recipient's view of a broadcast buffer: the bytes, kept alive by the
// buffer's own count.
std::shared_ptr<std::string const> bytesOf(std::shared_ptr<BroadcastBuffer> const& shared) {
    // Aliasing constructor: the result points at the buffer's bytes but shares ownership with the
    // BroadcastBuffer, so the bytes live while any recipient's send still holds them.
    return std::shared_ptr<std::string const>(shared, &shared->buffer);
}

}  // namespace

MessageSender::MessageSender(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                             SenderSide side)
    : ioService(ioService), udpSocket(udpSocket), side(side) {}

// Datagrams to an endpoint of type Client carry no qport head; datagrams to any other type start
// with this sender's qport.
bool MessageSender::useQport(CommEndpoint const* endpoint) { return endpoint->type != CommEndpointTypes::Client; }

// A new buffer holds just the qport head, or nothing. That is why a buffer no longer than its head
// carries no frames.
std::string MessageSender::allocateNewBuffer(bool withQport) const {
    return withQport ? MessageSerializer::qportToString(ownQport) : std::string();
}

// Starts a new buffer when the frame would bring the last one to limit bytes or more. Example:
// limit 1400, last buffer 1000 bytes, frame 400: 1000 + 400 + 1 > 1400, so a new buffer. A frame
// larger than limit still goes in, whole, as an oversize buffer of its own, and on an empty queue
// it leaves a head-only buffer before it.
void MessageSender::appendMsgToQueue(std::string const& frame, std::list<std::string>& queue, unsigned int limit,
                                     bool withQport) {
    if (queue.empty()) queue.push_back(allocateNewBuffer(withQport));
    if (frame.size() + queue.back().size() + 1 > limit) queue.push_back(allocateNewBuffer(withQport));
    queue.back() += frame;
}

void MessageSender::queueUdp(std::string const& frame, CommEndpoint* destination) {
    appendToOwnQueue(frame, queueFor(udpQueues, destination), useQport(destination));
}

void MessageSender::queueTcp(std::string const& frame, CommEndpoint* destination) {
    // TCP buffers never carry a qport head.
    appendToOwnQueue(frame, queueFor(tcpQueues, destination), false);
}

// A new destination gets a node kept by keepAsSpares when there is one: its list is already empty,
// and only its key is rewritten. The insert cannot collide, because find just failed.
std::list<std::string>& MessageSender::queueFor(QueueMap& queues, CommEndpoint* destination) {
    auto found = queues.find(destination);
    if (found != queues.end()) return found->second;
    if (spareEntries.empty()) return queues[destination];
    QueueMap::node_type entry = std::move(spareEntries.back());
    spareEntries.pop_back();
    entry.key() = destination;
    return queues.insert(std::move(entry)).position->second;
}

// Reuses a spare string by splicing its list node into this queue, so no list node is allocated.
// assign then replaces the old bytes with the head.
void MessageSender::appendToOwnQueue(std::string const& frame, std::list<std::string>& queue, bool withQport) {
    // The same packing as appendMsgToQueue.
    auto startBuffer = [&] {
        if (spareBuffers.empty()) {
            queue.push_back(allocateNewBuffer(withQport));
            return;
        }
        queue.splice(queue.end(), spareBuffers, spareBuffers.begin());
        queue.back().assign(allocateNewBuffer(withQport));
    };
    if (queue.empty()) startBuffer();
    if (frame.size() + queue.back().size() + 1 > BufferLimitBytes) startBuffer();
    queue.back() += frame;
}

// Empties the map. Up to MaxSpares buffers and MaxSpares map nodes are kept for reuse; the rest
// are freed. Any frame left in a buffer is gone by now, so this must run only after the flush has
// copied or moved them out.
void MessageSender::keepAsSpares(QueueMap& queues) {
    while (!queues.empty()) {
        QueueMap::node_type entry = queues.extract(queues.begin());
        std::list<std::string>& buffers = entry.mapped();
        while (!buffers.empty() && spareBuffers.size() < MaxSpares)
            spareBuffers.splice(spareBuffers.end(), buffers, buffers.begin());
        buffers.clear();
        if (spareEntries.size() < MaxSpares) spareEntries.push_back(std::move(entry));
    }
}

// Slots below bytes.size() are reused, and the batch grows only past its largest use so far. bytes
// and addresses always have the same size, and count never exceeds it.
void MessageSender::DatagramBatch::add(std::string const& datagram, boost::asio::ip::udp::endpoint const& to) {
    if (count == bytes.size()) {
        bytes.emplace_back();
        addresses.emplace_back();
    }
    bytes[count].assign(datagram);
    addresses[count] = to;
    ++count;
}

// A single spare batch passes between the main thread, which takes it here, and the I/O thread,
// which returns it after sending. If it has not come back yet, a new batch is made.
std::unique_ptr<MessageSender::DatagramBatch> MessageSender::takeBatch() {
    {
        std::lock_guard<std::mutex> lock(spareBatchMutex);
        if (spareBatch) return std::move(spareBatch);
    }
    return std::make_unique<DatagramBatch>();
}

void MessageSender::queue(Veltra::ObjectUpdate& message, CommEndpoint* destination) {
    // Updates and infos carry the synced time at which they are queued, so a receiver can tell how
    // old their samples are.
    message.set_timestamp(Timer::getCurSyncedTime());
    queueUdp(MessageSerializer::serializeMessage(message), destination);
}

void MessageSender::queue(Veltra::ClientUpdate& message, CommEndpoint* destination) {
    queueUdp(MessageSerializer::serializeMessage(message), destination);
}

void MessageSender::queue(Veltra::ObjectInfo& message, CommEndpoint* destination) {
    message.set_timestamp(Timer::getCurSyncedTime());
    queueTcp(MessageSerializer::serializeMessage(message), destination);
}

// Every other message type is queued for TCP without a timestamp.
#define VELTRA_QUEUE_TCP(Name)                                                      \
    void MessageSender::queue(Veltra::Name& message, CommEndpoint* destination) {   \
        queueTcp(MessageSerializer::serializeMessage(message), destination);        \
    }
VELTRA_QUEUE_TCP(ObjectDestroy)
VELTRA_QUEUE_TCP(ServerStatus)
VELTRA_QUEUE_TCP(RegionUpdate)
VELTRA_QUEUE_TCP(Logout)
VELTRA_QUEUE_TCP(TransferPlayerTo)
VELTRA_QUEUE_TCP(CoordinatorWelcome)
VELTRA_QUEUE_TCP(ServerWelcome)
VELTRA_QUEUE_TCP(Login)
VELTRA_QUEUE_TCP(TransferControl)
VELTRA_QUEUE_TCP(Welcome)
VELTRA_QUEUE_TCP(ConnectToNearBy)
VELTRA_QUEUE_TCP(LoginProof)
#undef VELTRA_QUEUE_TCP

void MessageSender::broadcast(Veltra::ObjectUpdate& message) {
    // Broadcast frames go into one shared queue, not per recipient; sendQueuedBroadcastMessages
    // delivers them to its recipient list.
    message.set_timestamp(Timer::getCurSyncedTime());
    appendMsgToQueue(MessageSerializer::serializeMessage(message), udpBroadcasts, BufferLimitBytes, false);
}

void MessageSender::broadcast(Veltra::ObjectInfo& message) {
    message.set_timestamp(Timer::getCurSyncedTime());
    appendMsgToQueue(MessageSerializer::serializeMessage(message), tcpBroadcasts, BufferLimitBytes, false);
}

void MessageSender::broadcast(Veltra::ObjectDestroy& message, int type) {
    // Projectiles come and go by the dozen; their removal rides with their updates.
    constexpr int Projectile = 1;
    // Destroys of type 1 travel by UDP with the updates; every other type goes by TCP.
    appendMsgToQueue(MessageSerializer::serializeMessage(message), type == Projectile ? udpBroadcasts : tcpBroadcasts,
                     BufferLimitBytes, false);
}

// The queue maps are keyed by raw endpoint pointers, and a flush dereferences every key. Each
// endpoint must therefore be erased here before it is destroyed, and its unsent frames are dropped
// with it.
void MessageSender::wantToDeleteEndpoint(CommEndpoint* endpoint) {
    tcpQueues.erase(endpoint);
    udpQueues.erase(endpoint);
}

std::list<std::string> const* MessageSender::udpQueueOf(CommEndpoint* endpoint) const {
    auto found = udpQueues.find(endpoint);
    return found == udpQueues.end() ? nullptr : &found->second;
}

std::list<std::string> const* MessageSender::tcpQueueOf(CommEndpoint* endpoint) const {
    auto found = tcpQueues.find(endpoint);
    return found == tcpQueues.end() ? nullptr : &found->second;
}

// Datagram bytes are copied into the batch, because their buffers return to the spares before the
// I/O thread sends. TCP buffers are moved into shared strings. Frames for an endpoint with no UDP
// address or no TCP socket are discarded by keepAsSpares.
void MessageSender::sendQueuedMessages() {
    std::unique_ptr<DatagramBatch> datagrams;
    for (auto& [destination, buffers] : udpQueues) {
        auto const* address = destination->getUdpEndpoint();
        if (!address) continue;
        // Skips the qport head when testing for a frameless buffer.
        const size_t headBytes = useQport(destination) ? QportBytes : 0;
        for (auto& buffer : buffers) {
            // Left behind by an oversize frame; a datagram without frames says nothing.
            if (buffer.size() <= headBytes) continue;
            // A batch is taken only when at least one datagram is to be sent.
            if (!datagrams) datagrams = takeBatch();
            datagrams->add(buffer, *address);
        }
    }
    std::vector<std::pair<std::shared_ptr<std::string const>, TcpSocketPtr>> writes;
    for (auto& [destination, buffers] : tcpQueues) {
        TcpSocketPtr const& socket = destination->getTcpSocket();
        if (!socket) continue;
        for (auto& buffer : buffers) {
            if (buffer.empty()) {
                DebugLog(LogType::Info, "Empty message list\n");
                continue;
            }
            beforeTcpSend();
            writes.emplace_back(std::make_shared<std::string const>(std::move(buffer)), socket);
        }
    }
    // Runs after every byte has been copied or moved out and before posting, so the spares are
    // ready for frames queued before the next flush.
    keepAsSpares(udpQueues);
    keepAsSpares(tcpQueues);
    if (datagrams) sendUdp(std::move(datagrams));
    if (!writes.empty()) sendTcp(std::move(writes), false);
}

void MessageSender::sendQueuedBroadcastMessages(std::list<CommEndpoint*> const& recipients) {
    BroadcastBudget budget;
    // The budget counts from here, on the main thread; finishBroadcast posts whatever part of the
    // run is not posted yet.
    budget.start = Timer::getCurrentTime();
    sendBroadcastGroup(udpBroadcasts, tcpBroadcasts, recipients, budget);
    finishBroadcast(budget);
}

/// Broadcast sends of a flush on the I/O thread, a batch or more of them:
/// each group's buffers to each of its addresses, resumed where they stopped
/// when the socket had to be waited for.
struct MessageSender::BroadcastRun {
    struct Group {
        std::vector<std::shared_ptr<BroadcastBuffer>> buffers;
        std::vector<boost::asio::ip::udp::endpoint> addresses;
    };
    /// Where the next send is: group, buffer of the group, address.
    struct Place {
        size_t group = 0;
        size_t buffer = 0;
        size_t address = 0;
    };
    std::vector<Group> groups;
    // Sum over groups of buffers × addresses, used to post a run once it reaches SendBatch sends.
    size_t sends = 0;  ///< of all its groups
    int64_t start = 0;
    // Set by the first run of a flush to run out of time; every run of that flush then drops the
    // rest of its sends.
    std::shared_ptr<bool> dropping;  ///< the flush's, shared by its runs
    // Set when an async wait completes, which forces a clock check before the next send.
    bool resumed = false;
    Place next;

    bool done() const { return next.group == groups.size(); }
    // Address moves fastest, then buffer, then group, so each buffer reaches all addresses before
    // the next buffer starts. With 2 buffers and 3 addresses: (0,0,0), (0,0,1), (0,0,2), (0,1,0) …
    // (0,1,2), then group 1.
    void advance() {
        Group const& group = groups[next.group];
        if (++next.address < group.addresses.size()) return;
        next.address = 0;
        if (++next.buffer < group.buffers.size()) return;
        next.buffer = 0;
        ++next.group;
    }
};

void MessageSender::sendBroadcastGroup(std::list<std::string>& udpBuffers, std::list<std::string>& tcpBuffers,
                                       std::list<CommEndpoint*> const& recipients, BroadcastBudget& budget) {
    // Every datagram goes to the same addresses: gather them once.
    std::vector<boost::asio::ip::udp::endpoint> addresses;
    // Each recipient with no UDP address counts as one dropped datagram for every buffer.
    size_t withoutAddress = 0;
    std::vector<std::shared_ptr<BroadcastBuffer>> datagrams;
    if (!recipients.empty() && !udpBuffers.empty()) {
        addresses.reserve(recipients.size());
        for (CommEndpoint const* recipient : recipients) {
            if (auto const* address = recipient->getUdpEndpoint()) {
                addresses.push_back(*address);
            } else {
                ++withoutAddress;
            }
        }
        Logger* log = Logger::getInstance();
        for (auto& bytes : udpBuffers) {
            for (size_t i = 0; i < withoutAddress; ++i) log->countDroppedUdp();
            // With no address at all, the datagram buffers are not kept, and their bytes are lost
            // at the clear below.
            if (!addresses.empty()) datagrams.push_back(std::make_shared<BroadcastBuffer>(std::move(bytes)));
        }
    }

    std::vector<std::pair<std::shared_ptr<std::string const>, TcpSocketPtr>> writes;
    if (!recipients.empty()) {
        for (auto& bytes : tcpBuffers) {
            // One shared copy per TCP buffer serves every recipient that has a socket.
            auto shared = std::make_shared<BroadcastBuffer>(std::move(bytes));
            for (CommEndpoint* recipient : recipients) {
                TcpSocketPtr const& socket = recipient->getTcpSocket();
                if (!socket) continue;
                // An endpoint of Unknown type is only logged; it is still sent to.
                if (recipient->type == CommEndpointTypes::Unknown) {
                    DebugLog(LogType::Error, "Endpoint type wrong in sending\n");
                }
                writes.emplace_back(bytesOf(shared), socket);
            }
        }
    }
    // Clears the moved-from strings, so the broadcast queues start empty.
    udpBuffers.clear();
    tcpBuffers.clear();
    if (!datagrams.empty()) {
        if (!budget.udp) budget.udp = std::make_shared<BroadcastRun>();
        budget.udp->sends += datagrams.size() * addresses.size();
        budget.udp->groups.push_back({std::move(datagrams), std::move(addresses)});
        // Once a run holds SendBatch sends it is posted, so the I/O thread can begin, and later
        // groups start a new run.
        if (budget.udp->sends >= SendBatch) finishBroadcast(budget);
    }
    // TCP writes are posted once per group.
    if (!writes.empty()) sendTcp(std::move(writes), true);
}

void MessageSender::finishBroadcast(BroadcastBudget& budget) {
    // Moving the run out leaves budget.udp null, so the next group starts a fresh run. Every run
    // of a flush shares the same start and dropping flag.
    std::shared_ptr<BroadcastRun> run = std::move(budget.udp);
    if (!run) return;
    run->start = budget.start;
    run->dropping = budget.dropping;
    boost::asio::post(*ioService, [this, run] { continueBroadcast(run); });
}

void MessageSender::sendUdp(std::unique_ptr<DatagramBatch> batch) {
    // The UDP socket is only ever touched on the I/O thread, where the pong
    // replies are sent from too.
    boost::asio::post(*ioService, [this, batch = std::move(batch)]() mutable {
        for (size_t i = 0; i < batch->count; ++i) {
            // sendNow also returns true for a datagram that failed for good; such a datagram is
            // counted and not retried.
            if (sendNow(batch->bytes[i], batch->addresses[i], false)) continue;
            // The socket must be waited for: this datagram needs bytes of its own.
            sendAfterWait(std::make_shared<std::string const>(batch->bytes[i]), batch->addresses[i], false);
        }
        // Resetting count makes the reused batch fill from slot 0. Handing it back replaces any
        // spare batch.
        batch->count = 0;
        std::lock_guard<std::mutex> lock(spareBatchMutex);
        spareBatch = std::move(batch);
    });
}

void MessageSender::continueBroadcast(std::shared_ptr<BroadcastRun> const& run) {
    // The budget counts from the flush on the main thread to each send here,
    // the wait for this thread and for the socket included: an I/O thread
    // that cannot keep up drops what is late instead of letting it pile up.
    // The sends go to the kernel SendBatch at a time; the clock is read as
    // each batch is gathered, before each buffer and every
    // BudgetCheckInterval recipients of one.
    mmsghdr headers[SendBatch];
    iovec pieces[SendBatch];
    BroadcastRun::Place places[SendBatch];
    while (!run->done()) {
        size_t count = 0;
        while (count < SendBatch && !run->done()) {
            BroadcastRun::Place const& at = run->next;
            // The clock is read when a run resumes after a wait, and at every
            // BudgetCheckInterval-th address, which includes address 0, the start of each buffer.
            if (!*run->dropping && (run->resumed || at.address % BudgetCheckInterval == 0) &&
                Timer::getCurrentTime() - run->start >= BroadcastBudgetMs) {
                *run->dropping = true;
                // Once per flush, whichever of its runs runs out first.
                RateLimitedLog(LogType::Info,
                         "NOTICE!!!!!!!! has just ignored alot of udp packages to the clients because we cannot "
                         "handle the pressure\n");
            }
            run->resumed = false;
            // Headers already gathered are still sent; the loop after the send counts the
            // remaining ones as dropped.
            if (*run->dropping) break;
            BroadcastRun::Group const& group = run->groups[at.group];
            std::string const& bytes = group.buffers[at.buffer]->buffer;
            boost::asio::ip::udp::endpoint const& to = group.addresses[at.address];
            // sendmmsg takes non-const pointers but does not write through them, so casting away
            // const is harmless.
            pieces[count] = {const_cast<char*>(bytes.data()), bytes.size()};
            headers[count] = {};
            headers[count].msg_hdr.msg_name = const_cast<void*>(static_cast<void const*>(to.data()));
            headers[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            headers[count].msg_hdr.msg_iov = &pieces[count];
            headers[count].msg_hdr.msg_iovlen = 1;
            // Records each header's place, so that a short send can resume at the first datagram
            // not taken.
            places[count++] = at;
            run->advance();
        }
        const size_t sent = sendBatchNow(headers, count);
        if (sent < count) {
            // The socket's buffer is full: wait for it with the first datagram
            // not taken, then go on with the next, within the same budget.
            run->next = places[sent];
            BroadcastRun::Group const& group = run->groups[run->next.group];
            auto const bytes = bytesOf(group.buffers[run->next.buffer]);
            // While this wait is pending, sendNow and sendBatchNow step back, so no later datagram
            // overtakes it.
            ++udpSendsWaiting;
            udpSocket->async_send_to(boost::asio::buffer(*bytes), group.addresses[run->next.address],
                                     [this, run, bytes](boost::system::error_code const& error, size_t length) {
                                         --udpSendsWaiting;
                                         datagramSent(error, length, true);
                                         // Steps past the datagram just sent by the wait and goes
                                         // on from the next one. With resumed set, the budget is
                                         // checked before that next one.
                                         run->advance();
                                         run->resumed = true;
                                         continueBroadcast(run);
                                     });
            // The completion handler carries the run forward, so this call ends here.
            return;
        }
        // After dropping begins, every remaining place of the run counts as a dropped datagram;
        // this also ends the loop.
        if (*run->dropping) {
            Logger* log = Logger::getInstance();
            for (; !run->done(); run->advance()) log->countDroppedUdp();
        }
    }
}

// Returns how many datagrams are finished, either sent or failed for good. A would-block, an
// interrupt, a zero return or a pending wait stops the sends, leaving the rest to be waited for.
size_t MessageSender::sendBatchNow(mmsghdr* headers, size_t count) {
    size_t done = 0;
    while (done < count) {
        if (udpSendsWaiting != 0) return done;
        const int sent = ::sendmmsg(udpSocket->native_handle(), headers + done, static_cast<unsigned>(count - done),
                                    MSG_DONTWAIT);
        if (sent > 0) {
            // The kernel writes each header's msg_len with the bytes that datagram sent.
            for (size_t i = done; i < done + static_cast<size_t>(sent); ++i) datagramSent({}, headers[i].msg_len, true);
            done += static_cast<size_t>(sent);
            continue;
        }
        // A call that stops short says nothing of why: the next call, starting
        // with the datagram it stopped at, fails with that datagram's error.
        const int error = errno;
        if (sent == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return done;
        // The datagram at done is the one that failed: it is reported, and the sends go on after
        // it.
        datagramSent(boost::system::error_code(error, boost::system::system_category()), 0, true);
        ++done;
    }
    return done;
}

// Returns false only when the datagram must wait, either behind a pending send or for a full
// socket buffer. A hard error is reported and returns true.
bool MessageSender::sendNow(std::string const& bytes, boost::asio::ip::udp::endpoint const& to, bool broadcast) {
    if (udpSendsWaiting != 0) return false;
    const auto sent = ::sendto(udpSocket->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (sent >= 0) {
        datagramSent({}, static_cast<size_t>(sent), broadcast);
        return true;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
    datagramSent(boost::system::error_code(error, boost::system::system_category()), 0, broadcast);
    return true;
}

void MessageSender::sendDatagram(std::shared_ptr<std::string const> const& bytes,
                                 boost::asio::ip::udp::endpoint const& to, bool broadcast) {
    // A datagram the socket can take now is sent now: a broadcast flush is
    // thousands of them, and a completion handler each would cost as much as
    // the send. Only when the socket's buffer is full does one wait, and the
    // ones after it wait behind it, so datagrams still leave in flush order.
    if (!sendNow(*bytes, to, broadcast)) sendAfterWait(bytes, to, broadcast);
}

void MessageSender::sendAfterWait(std::shared_ptr<std::string const> const& bytes,
                                  boost::asio::ip::udp::endpoint const& to, bool broadcast) {
    try {
        ++udpSendsWaiting;
        // The handler holds bytes, which keeps the buffer alive until the send completes.
        udpSocket->async_send_to(boost::asio::buffer(*bytes), to,
                                 [this, bytes, broadcast](boost::system::error_code const& error, size_t sent) {
                                     --udpSendsWaiting;
                                     datagramSent(error, sent, broadcast);
                                 });
    } catch (...) {
        // If async_send_to throws, no handler will run, so the counter is undone here.
        --udpSendsWaiting;
        DebugPrint(broadcast ? "Execption in sending async udp in broadcastQueuedMessages\n"
                             : "Execption in sending async udp in sendQueuedMessages\n");
    }
}

// Counts the bytes (0 for a failed send) and prints the error, rate-limited, labelled by broadcast
// or not.
void MessageSender::datagramSent(boost::system::error_code const& error, size_t bytes, bool broadcast) {
    try {
        packageSent(TransportType::UDP, bytes);
        if (error && broadcast) {
            RateLimitedPrint("UDP: Error while broadcasting: %s (%i)\n", error.message().c_str(), error.value());
        } else if (error) {
            RateLimitedPrint("Error while sending: %s (%i)\n", error.message().c_str(), error.value());
        }
    } catch (...) {
        DebugPrint(broadcast ? "Argh execption in broadcast udp error\n" : "Argh execption in send udp complete error\n");
    }
}

// Runs on the I/O thread, where the socket's open state is read and TcpWriteQueue is given each
// buffer with a completion that counts the bytes sent.
void MessageSender::sendTcp(std::vector<std::pair<std::shared_ptr<std::string const>, TcpSocketPtr>> writes,
                            bool broadcast) {
    // One post per flush keeps the flush order on every connection: the I/O
    // thread runs posted work first in, first out.
    boost::asio::post(*ioService, [this, writes = std::move(writes), broadcast] {
        for (auto const& [bytes, socket] : writes) {
            // A connection the receiver has closed meanwhile (its peer went
            // away) is skipped: the close has been reported already, and a
            // write would only fail with a bad descriptor.
            if (!socket->is_open()) continue;
            TcpWriteQueue::getInstance()->write(
                socket, bytes, [this, broadcast](boost::system::error_code const& error, size_t sent) {
                    try {
                        packageSent(TransportType::TCP, sent);
                        if (error && broadcast) {
                            RateLimitedPrint("TCP: Error while broadcasting: %s (%i)\n", error.message().c_str(),
                                       error.value());
                        } else if (error) {
                            RateLimitedPrint("Error while sending: %s (%i)\n", error.message().c_str(), error.value());
                        }
                    } catch (...) {
                        DebugPrint(broadcast ? "Argh execption in broadcast complete tcp error\n"
                                             : "Argh execption in send complete tcp error\n");
                    }
                });
        }
    });
}

void MessageSender::packageSent(TransportType::TransportType transport, size_t bytes) {
    // Runs on the I/O thread, hence the atomic counter. The total is counted even for
    // SenderSide::Other, which then skips the per-side slots.
    sentBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (side == SenderSide::Other) {
        DebugLog(LogType::Error, "Error sender is not server or client\n");
        return;
    }
    const bool clientSide = side == SenderSide::ClientSide;
    switch (transport) {
    case TransportType::TCP:
        Logger::getInstance()->countPacket(clientSide ? LogSlot::CsTcpSent : LogSlot::SsTcpSent, bytes);
        break;
    case TransportType::UDP:
        Logger::getInstance()->countPacket(clientSide ? LogSlot::CsUdpSent : LogSlot::SsUdpSent, bytes);
        break;
    default:
        DebugLog(LogType::Error, "Error log type is not tcp or udp\n");
    }
}
