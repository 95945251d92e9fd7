#pragma once
// The test's side of the wire: a peer the test scripts to play a client, a
// game server or the coordinator towards one of our programs, over real
// loopback sockets. Frames are built and cut by the project's serializer.
// Everything is driven from the calling thread and every wait has a deadline.
//
//   WireLink         one TCP connection: framed messages out, whole messages in
//   ScriptedListener a TCP listener and a UDP socket on one free port, for a
//                    program that connects to the test (a client to its server,
//                    a server to its coordinator or neighbour)
//   SilentPeer       a listener that takes every connection and drops what
//                    comes in, for programs that need someone to connect to
#include "Common/Network/MessageSerializer.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using PeerClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds PeerDeadline{10000};

inline boost::asio::ip::address_v4 loopback() { return boost::asio::ip::make_address_v4("127.0.0.1"); }

/// The I/O context of sockets made without one. Only blocking calls are made
/// on it (from any thread, on different sockets); it never runs.
inline boost::asio::io_context& peerIo() {
    static auto* io = new boost::asio::io_context();
    return *io;
}

/// True when `fd` becomes readable within `timeout`.
inline bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count()))) > 0;
}

inline std::chrono::milliseconds leftUntil(PeerClock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PeerClock::now());
}

template <class M>
M const& as(NetworkEventPtr const& event) {
    return static_cast<M const&>(*event->message);
}

/// One TCP connection to a program under test. Every message read is kept in
/// `received`, in order; `next` hands each out once, the other look-ups
/// leave them where they are.
class WireLink {
public:
    using tcp = boost::asio::ip::tcp;

    explicit WireLink(std::shared_ptr<tcp::socket> socket_) : socket(std::move(socket_)) {}
    ~WireLink() { close(); }
    WireLink(WireLink const&) = delete;
    WireLink& operator=(WireLink const&) = delete;

    /// Connects to 127.0.0.1:`port`, trying again every 50 ms until `timeout`
    /// has passed (a program that is still starting); throws if it never
    /// answers.
    static std::shared_ptr<tcp::socket> connectTo(int port, std::chrono::milliseconds timeout = PeerDeadline) {
        const auto deadline = PeerClock::now() + timeout;
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(peerIo());
            boost::system::error_code error;
            socket->connect(tcp::endpoint(loopback(), static_cast<uint16_t>(port)), error);
            if (!error) return socket;
            if (PeerClock::now() > deadline) throw std::runtime_error("nothing answers on port " + std::to_string(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    /// Frames and writes one message; false if the connection is gone.
    template <class M>
    bool send(M const& message) {
        return write(MessageSerializer::serializeMessage(message));
    }
    bool write(std::string const& bytes) {
        if (!socket || !socket->is_open()) return false;
        boost::system::error_code error;
        boost::asio::write(*socket, boost::asio::buffer(bytes), error);
        return !error;
    }

    /// The oldest message of `type` that next has not returned yet, reading
    /// until one arrives; null after `timeout` or at the end of the stream.
    NetworkEventPtr next(MessageTypes::MessageType type, std::chrono::milliseconds timeout = PeerDeadline) {
        NetworkEventPtr found;
        readUntil(
            [&] {
                for (size_t i = 0; i < received.size(); ++i)
                    if (!taken[i] && received[i]->messageType == type) {
                        taken[i] = true;
                        found = received[i];
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    /// Messages of `type` received so far, after reading what has arrived.
    size_t count(MessageTypes::MessageType type) {
        readUntil([] { return false; }, std::chrono::milliseconds(0));
        return countRead(type);
    }

    /// The `index`th (from 0) message of `type` received, waiting up to `timeout`.
    template <class M>
    std::optional<M> waitFor(MessageTypes::MessageType type, size_t index,
                             std::chrono::milliseconds timeout = PeerDeadline) {
        if (!readUntil([&] { return countRead(type) > index; }, timeout)) return std::nullopt;
        for (auto const& e : received)
            if (e->messageType == type && index-- == 0) return as<M>(e);
        return std::nullopt;
    }

    /// The latest message of `type` once it satisfies `done`; nullopt if none
    /// does within `timeout`.
    template <class M>
    std::optional<M> waitForLatest(MessageTypes::MessageType type, std::function<bool(M const&)> const& done,
                                   std::chrono::milliseconds timeout = PeerDeadline) {
        std::optional<M> found;
        readUntil(
            [&] {
                for (auto it = received.rbegin(); it != received.rend(); ++it)
                    if ((*it)->messageType == type) {
                        if (done(as<M>(*it))) found = as<M>(*it);
                        break;
                    }
                return found.has_value();
            },
            timeout);
        return found;
    }

    /// True once the other side has closed the connection, within `timeout`;
    /// what arrives before is kept.
    bool ended(std::chrono::milliseconds timeout = PeerDeadline) {
        readUntil([] { return false; }, timeout);
        return atEnd;
    }

    /// Reads and drops everything until the other side closes the connection.
    void drain() {
        char chunk[4096];
        boost::system::error_code error;
        while (!error) socket->read_some(boost::asio::buffer(chunk), error);
    }

    /// The local port: the program's view of this peer's port.
    uint16_t localPort() const {
        boost::system::error_code error;
        auto const local = socket->local_endpoint(error);
        return error ? 0 : local.port();
    }

    /// Closes the connection, as a peer that stops does.
    void close() {
        if (!socket || !socket->is_open()) return;
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
    }

    std::shared_ptr<tcp::socket> socket;
    std::vector<NetworkEventPtr> received;

private:
    size_t countRead(MessageTypes::MessageType type) const {
        size_t n = 0;
        for (auto const& e : received) n += e->messageType == type ? 1 : 0;
        return n;
    }

    /// Reads until `done` holds, the stream ends or `timeout` has passed;
    /// returns whether `done` held. A zero timeout reads what has arrived.
    bool readUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
        const auto deadline = PeerClock::now() + timeout;
        for (;;) {
            if (done()) return true;
            if (atEnd || !socket || !socket->is_open() || !readable(socket->native_handle(), leftUntil(deadline)))
                return false;
            char chunk[8192];
            boost::system::error_code error;
            const size_t n = socket->read_some(boost::asio::buffer(chunk), error);
            if (error || n == 0) {
                atEnd = true;
                return done();
            }
            for (auto& e : MessageSerializer::deserializeMessageArray(chunk, n, &leftovers)) {
                if (e->eventType != EventTypes::Message || !e->message) continue;
                received.push_back(e);
                taken.push_back(false);
            }
        }
    }

    std::vector<bool> taken;
    std::string leftovers;
    bool atEnd = false;
};

/// Accepts one connection on `acceptor`, waiting at most `timeout`; null if
/// none came.
inline std::shared_ptr<boost::asio::ip::tcp::socket> acceptWithin(boost::asio::ip::tcp::acceptor& acceptor,
                                                                  boost::asio::io_context& io,
                                                                  std::chrono::milliseconds timeout = PeerDeadline) {
    if (!readable(acceptor.native_handle(), timeout)) return nullptr;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code error;
    acceptor.accept(*socket, error);
    return error ? nullptr : socket;
}

/// A TCP listener and a UDP socket on one free loopback port.
class ScriptedListener {
public:
    using tcp = boost::asio::ip::tcp;
    using udp = boost::asio::ip::udp;

    ScriptedListener()
        : port(freePort()),
          acceptor(peerIo(), tcp::endpoint(loopback(), port)),
          udpSocket(peerIo(), udp::endpoint(loopback(), port)) {}

    std::string portText() const { return std::to_string(port); }

    /// Accepts the next connection, which becomes link(links.size() - 1);
    /// null if none came in time.
    WireLink* accept(std::chrono::milliseconds timeout = PeerDeadline) {
        auto socket = acceptWithin(acceptor, peerIo(), timeout);
        if (!socket) return nullptr;
        links.push_back(std::make_unique<WireLink>(std::move(socket)));
        return links.back().get();
    }
    /// Whether another connection is waiting to be accepted.
    bool connectionPending(std::chrono::milliseconds timeout) { return readable(acceptor.native_handle(), timeout); }

    WireLink& link(size_t index = 0) { return *links.at(index); }

    /// One datagram: its source, qport head and frames.
    struct Datagram {
        udp::endpoint source;
        uint32_t qport = 0;
        std::list<NetworkEventPtr> events;
    };
    std::optional<Datagram> nextDatagram(std::chrono::milliseconds timeout = PeerDeadline) {
        if (!readable(udpSocket.native_handle(), timeout)) return std::nullopt;
        char buffer[2048];
        Datagram d;
        const size_t n = udpSocket.receive_from(boost::asio::buffer(buffer), d.source);
        if (n < QportBytes) return d;
        d.qport = MessageSerializer::qportFromBytes(buffer);
        std::string rest;
        d.events = MessageSerializer::deserializeMessageArray(buffer + QportBytes, n - QportBytes, &rest);
        return d;
    }
    /// The next datagram holding a message of `type`, skipping others.
    std::optional<Datagram> nextDatagramWith(MessageTypes::MessageType type,
                                             std::chrono::milliseconds timeout = PeerDeadline) {
        const auto deadline = PeerClock::now() + timeout;
        for (;;) {
            if (leftUntil(deadline).count() <= 0) return std::nullopt;
            auto d = nextDatagram(leftUntil(deadline));
            if (!d) return std::nullopt;
            for (auto const& e : d->events)
                if (e->messageType == type) return d;
        }
    }
    template <class M>
    void sendUdp(M const& message, udp::endpoint const& to) {
        udpSocket.send_to(boost::asio::buffer(MessageSerializer::serializeMessage(message)), to);
    }

    const uint16_t port;

private:
    tcp::acceptor acceptor;
    udp::socket udpSocket;
    std::vector<std::unique_ptr<WireLink>> links;
};

/// Takes every connection on a free port and drops what comes in, on threads
/// of its own. One per test program, never torn down: its threads end with
/// the process.
class SilentPeer {
public:
    static SilentPeer& instance() {
        static auto* peer = new SilentPeer();
        return *peer;
    }
    int port() const { return listener.port; }

private:
    SilentPeer() {
        std::thread([this] {
            for (;;) {
                WireLink* link = listener.accept(std::chrono::hours(1));
                if (link) std::thread([link] { link->drain(); }).detach();
            }
        }).detach();
    }
    ScriptedListener listener;
};

}  // namespace testsupport
