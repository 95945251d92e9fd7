/*
 * Receives TCP and UDP traffic on the I/O thread, splits the bytes into message events and passes
 * them to the main thread through two locked queues. A TCP read is parsed into `parsed`, and its
 * events are moved into tcpQueue with a per-connection count. Any unfinished frame is kept in
 * `leftovers`, keyed by socket, and the next read is started; a timer closes connections whose
 * partial frame stalls. Datagrams lose their optional qport, Ping and Pong are handled at once,
 * and other events go into the UDP ring. dispatch() swaps each queue out under its lock, runs the
 * handler on the events and gives them back to the recycler.
 */
#include "Common/Network/AbstractPacketReceiver.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Debug/Logger.h"
#include "Common/Network/MessageSerializer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <vector>

namespace {

// Leftover bytes of a datagram are shown as text; unprintable bytes become '.'
// and the excerpt is capped so a hostile datagram cannot garble the log.
constexpr size_t MaxLeftoverExcerpt = 64;

// Keeps at most MaxLeftoverExcerpt bytes. The cast to unsigned char keeps std::isprint defined for
// bytes above 127, such as 0xFF, which would be negative as a char.
std::string printableExcerpt(std::string const& bytes) {
    std::string text = bytes.substr(0, MaxLeftoverExcerpt);
    for (char& c : text) {
        if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
    }
    return text;
}

}  // namespace

// Both rings get the full capacity up front, so the swap in getUDPPackets exchanges buffers
// without allocating.
AbstractPacketReceiver::AbstractPacketReceiver(boost::asio::io_context* ioService,
                                               boost::asio::ip::udp::socket* udpSocket, DatagramHead head,
                                               size_t udpQueueCapacity)
    : ioService(ioService),
      udpSocket(udpSocket),
      datagramHead(head),
      udpQueue(udpQueueCapacity),
      udpDraining(udpQueueCapacity) {}

// The timer is created before the posted task runs, so watchHalfFrames always finds it. Posting
// moves the first receive onto the I/O thread, which alone touches the UDP socket and leftovers.
void AbstractPacketReceiver::start() {
    halfFrameTimer = std::make_unique<boost::asio::steady_timer>(*ioService);
    boost::asio::post(*ioService, [this] {
        startUdpReceive();
        watchHalfFrames();
    });
}

void AbstractPacketReceiver::watchHalfFrames() {
    // Checks at half the limit and at least once a second, so a stalled connection is closed at
    // most half a limit late. The default 10000 ms gives a 1000 ms interval; a 600 ms limit gives
    // 300 ms.
    const auto interval = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), halfFrameLimit / 2);
    halfFrameTimer->expires_after(interval);
    halfFrameTimer->async_wait([this](boost::system::error_code const& error) {
        // Any error, such as the cancellation when the timer is destroyed, ends the loop without
        // rescheduling.
        if (error) return;
        closeStalledConnections();
        watchHalfFrames();
    });
}

void AbstractPacketReceiver::closeStalledConnections() {
    const auto now = std::chrono::steady_clock::now();
    // Stalled sockets are collected first and closed after the loop, because handleTCPError erases
    // from leftovers and would invalidate the iterator.
    std::vector<TcpSocketPtr> stalled;
    for (auto it = leftovers.begin(); it != leftovers.end();) {
        if (now - it->second.since < halfFrameLimit) {
            ++it;
            continue;
        }
        if (TcpSocketPtr socket = it->second.socket.lock()) {
            stalled.push_back(std::move(socket));
            ++it;
        } else {
            // The socket is already released, so there is no connection to close; only the entry
            // goes.
            it = leftovers.erase(it);
        }
    }
    for (TcpSocketPtr const& socket : stalled) {
        RateLimitedPrint("Error connection %llx held an incomplete frame for over %lld ms, closing it\n",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(socket.get())),
                         static_cast<long long>(halfFrameLimit.count()));
        handleTCPError(boost::asio::error::timed_out, socket);
    }
    // Publishes the count for connectionsWithHalfFrames, which other threads read.
    halfFrames.store(leftovers.size(), std::memory_order_relaxed);
}

void AbstractPacketReceiver::asyncReceive(TcpSocketPtr socket) {
    // dispatch runs the read inline when already on the I/O thread and queues it otherwise. The
    // captured shared pointer keeps the socket alive until the read starts.
    boost::asio::dispatch(*ioService, [this, socket = std::move(socket)] { startTcpRead(socket); });
}

void AbstractPacketReceiver::startTcpRead(TcpSocketPtr const& socket) {
    // Each read gets its own heap buffer, kept alive by the completion handler's capture until
    // handleTCPReceive has parsed it.
    auto buffer = std::make_shared<ReadBuffer>();
    socket->async_read_some(boost::asio::buffer(*buffer),
                            [this, socket, buffer](boost::system::error_code const& error, size_t bytes) {
                                handleTCPReceive(error, buffer->data(), bytes, socket);
                            });
}

void AbstractPacketReceiver::startUdpReceive() {
    // udpBuffer and udpSender are reused by every receive. Only one receive is outstanding at a
    // time, because the next one starts only after the previous completion has used them.
    udpSocket->async_receive_from(boost::asio::buffer(udpBuffer), udpSender,
                                  [this](boost::system::error_code const& error, size_t bytes) {
                                      handleUDPReceive(error, udpBuffer.data(), bytes);
                                  });
}

void AbstractPacketReceiver::handleTCPReceive(boost::system::error_code const& error, char const* buffer,
                                              size_t bytes, TcpSocketPtr const& socket) {
    assert(ioService->get_executor().running_in_this_thread() && "TCP reads belong to the I/O thread");
    Logger::getInstance()->countPacket(LogSlot::CsTcpReceived, bytes);
    receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (error) {
        handleTCPError(error, socket);
        return;
    }

    // A held start of a frame is taken out of leftovers and handed to the parser as the prefix.
    // The stall clock `since` carries over from when it was first held.
    std::string held;
    auto since = std::chrono::steady_clock::now();
    auto found = leftovers.find(socket.get());
    const bool wasHolding = found != leftovers.end();
    if (wasHolding) {
        held = std::move(found->second.bytes);
        since = found->second.since;
        leftovers.erase(found);
    }
    DeframeResult result;
    // parsed is a reused member; it is cleared so that only this read's events get queued.
    parsed.clear();
    MessageSerializer::deserializeMessageArray(buffer, bytes, &held, &result, recycler, parsed);
    const bool completedFrame = !parsed.empty();
    // Events are queued even when framing is lost below, so messages completed before the bad
    // length field still reach the main thread.
    const size_t waiting = addTcpMessageEvents(parsed, socket);
    if (result.framingLost) {
        // Nothing after a bad length field can be trusted on this stream.
        handleTCPError(boost::system::errc::make_error_code(boost::system::errc::bad_message), socket);
        return;
    }
    // The count covers all of this connection's events since getTCPPackets last reset it, so many
    // small reads add up. For example, 100001 events in one tick close the connection.
    if (waiting > MaxQueuedEventsPerConnection) {
        RateLimitedPrint("Error connection %llx queued %zu messages since the last tick, closing it\n",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(socket.get())), waiting);
        handleTCPError(boost::system::errc::make_error_code(boost::system::errc::no_buffer_space), socket);
        return;
    }
    // Only an unfinished tail is stored. A read ending exactly on a frame boundary leaves no
    // entry, so the connection stops counting as a half frame.
    if (!held.empty()) {
        // A completed frame is progress: the clock of the half frame restarts.
        if (completedFrame || !wasHolding) since = std::chrono::steady_clock::now();
        leftovers.emplace(socket.get(), HeldBytes{std::move(held), socket, since});
    }
    halfFrames.store(leftovers.size(), std::memory_order_relaxed);
    // Reading continues only on this path; every error return above ends the chain of reads for
    // the socket.
    startTcpRead(socket);
}

void AbstractPacketReceiver::handleTCPError(boost::system::error_code const& error, TcpSocketPtr const& socket) {
    RateLimitedPrint("TCP Error: %s for socket:%llx\n", error.message().c_str(),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(socket.get())));
    boost::system::error_code closeError;
    // The close error goes into closeError instead of throwing, so the ClosedConnection event is
    // queued even when closing fails.
    closeTcpSocketNow(*socket, closeError);
    if (closeError) DebugPrint("Got exception when closing socket\n");
    // This also removes the entries closeStalledConnections left in place for sockets that were
    // still alive.
    if (leftovers.erase(socket.get()) > 0) RateLimitedPrint("Cleaning Leftovers\n");
    halfFrames.store(leftovers.size(), std::memory_order_relaxed);

    auto event = std::make_shared<NetworkEvent>();
    event->eventType = EventTypes::ClosedConnection;
    event->setTcpSocket(socket);
    addTCPNetworkEvent(std::move(event));
}

void AbstractPacketReceiver::handleUDPReceive(boost::system::error_code const& error, char const* buffer,
                                              size_t bytes) {
    Logger::getInstance()->countPacket(LogSlot::CsUdpReceived, bytes);
    receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (error) {
        RateLimitedPrint("Error in handleUDPReceive: %s (%d)\n", error.message().c_str(), error.value());
        // A closed socket would fail again at once: receiving ends with it.
        if (error != boost::asio::error::operation_aborted && udpSocket->is_open()) startUdpReceive();
        return;
    }
    receivedDatagrams.fetch_add(1, std::memory_order_relaxed);
    // restarted tells a throw from handleDatagram, which still needs a new receive, apart from a
    // throw out of startUdpReceive itself, which is not retried.
    bool restarted = false;
    try {
        handleDatagram(buffer, bytes);
        restarted = true;
        startUdpReceive();
    } catch (...) {
        DebugPrint("Argh execption in handle udp recive error\n");
        if (!restarted && udpSocket->is_open()) startUdpReceive();
    }
}

void AbstractPacketReceiver::handleDatagram(char const* buffer, size_t bytes) {
    uint32_t qport = 0;
    if (datagramHead == DatagramHead::Qport) {
        // A datagram too short to hold the sender's qport is dropped before parsing.
        if (bytes < QportBytes) {
            RateLimitedPrint("Error datagram of %zu bytes from %s:%u is shorter than its qport, dropped\n", bytes,
                       udpSender.address().to_string().c_str(), static_cast<unsigned>(udpSender.port()));
            return;
        }
        qport = MessageSerializer::qportFromBytes(buffer);
        buffer += QportBytes;
        bytes -= QportBytes;
    }

    std::string rest;
    parsed.clear();
    // No DeframeResult is asked for. Bytes after the last complete frame are only logged and are
    // never carried into the next datagram.
    MessageSerializer::deserializeMessageArray(buffer, bytes, &rest, nullptr, recycler, parsed);
    if (!rest.empty()) {
        RateLimitedPrint("Error has leftovers after UDP %d of %d - %s\n", static_cast<int>(rest.size()),
                   static_cast<int>(bytes), printableExcerpt(rest).c_str());
    }
    for (auto& event : parsed) {
        if (datagramHead == DatagramHead::Qport) event->qport = qport;
        event->setUdpEndpoint(udpSender);
        // Ping and Pong are consumed here and never queued, so the round trip excludes the main
        // thread's tick. A Pong without a serial is dropped.
        if (event->messageType == MessageTypes::Pong) {
            auto const& pong = static_cast<Veltra::Pong const&>(*event->message);
            if (pong.has_ping_serial_num()) pongReceived(pong.ping_serial_num());
        } else if (event->messageType == MessageTypes::Ping) {
            answerPing(static_cast<Veltra::Ping const&>(*event->message).ping_serial_num());
        } else {
            addUDPNetworkEvent(std::move(event));
        }
    }
    parsed.clear();
}

void AbstractPacketReceiver::answerPing(uint32_t serial) {
    Veltra::Pong pong;
    pong.set_ping_serial_num(serial);
    const std::string frame = MessageSerializer::serializeMessage(pong);
    // On the I/O thread, which is the only thread that touches the UDP socket.
    boost::system::error_code error;
    // The send is synchronous with an error_code, so a failure is logged instead of throwing out
    // of the receive handler. The pong goes to the sender of the datagram being handled.
    udpSocket->send_to(boost::asio::buffer(frame), udpSender, 0, error);
    if (error) RateLimitedPrint("Error sending pong: %s (%d)\n", error.message().c_str(), error.value());
}

size_t AbstractPacketReceiver::addTcpMessageEvents(std::vector<NetworkEventPtr>& events, TcpSocketPtr const& socket) {
    // Sockets are set before the lock is taken, so the locked section only counts and moves
    // events.
    for (auto& event : events) event->setTcpSocket(socket);
    std::lock_guard<std::mutex> lock(tcpMutex);
    // operator[] starts at zero for a connection's first events since the last dispatch.
    size_t& waiting = tcpQueuedPerConnection[socket.get()];
    waiting += events.size();
    for (auto& event : events) tcpQueue.push_back(std::move(event));
    events.clear();
    return waiting;
}

void AbstractPacketReceiver::addTCPNetworkEvent(NetworkEventPtr event) {
    std::lock_guard<std::mutex> lock(tcpMutex);
    tcpQueue.push_back(std::move(event));
}

void AbstractPacketReceiver::addUDPNetworkEvent(NetworkEventPtr event) {
    std::lock_guard<std::mutex> lock(udpMutex);
    udpQueue.push_back(std::move(event));  // overwrites the oldest when full
}

void AbstractPacketReceiver::pongReceived(uint32_t serial) {
    Logger::getInstance()->received_latency_serial(serial);
}

// Each event is caught separately, so one failing handler does not drop the rest of the batch.
// Error codes and system_error are reported with their message; anything else is reported by event
// and message type only.
void AbstractPacketReceiver::dispatchOne(EventHandler const& handler, NetworkEventPtr const& event) {
    try {
        handler(event);
    } catch (boost::system::error_code const& code) {
        RateLimitedPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
        RateLimitedPrint("Message: %s\n", code.message().c_str());
    } catch (boost::system::system_error const& error) {
        RateLimitedPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
        RateLimitedPrint("Message: %s\n", error.code().message().c_str());
    } catch (...) {
        RateLimitedPrint("Error in dispatch messages et:%d mt:%d \n", event->eventType, event->messageType);
    }
}

void AbstractPacketReceiver::getUDPPackets(EventHandler const& handler) {
    {
        std::lock_guard<std::mutex> lock(udpMutex);
        // The queue is swapped under the lock and dispatched outside it, so the I/O thread keeps
        // queuing while handlers run. udpDraining is empty here, because the previous call cleared
        // it.
        udpQueue.swap(udpDraining);
    }
    for (auto& event : udpDraining) {
        dispatchOne(handler, event);
        // Each event is given back after its handler returns, and handBack is called once the
        // whole batch is done.
        recycler.giveBack(event);
    }
    udpDraining.clear();
    recycler.handBack();
}

void AbstractPacketReceiver::getTCPPackets(EventHandler const& handler) {
    {
        std::lock_guard<std::mutex> lock(tcpMutex);
        tcpDraining.swap(tcpQueue);
        // Resetting the counts with the swap makes MaxQueuedEventsPerConnection a limit per tick.
        tcpQueuedPerConnection.clear();
    }
    for (auto& event : tcpDraining) {
        dispatchOne(handler, event);
        recycler.giveBack(event);
    }
    tcpDraining.clear();
    recycler.handBack();
}

void AbstractPacketReceiver::dispatch(EventHandler const& handler) {
    getUDPPackets(handler);
    getTCPPackets(handler);
}
