/*
 * A fake game server for client tests: one loopback port shared by a TCP acceptor and a UDP
 * socket, with each read gated by poll so that a wait ends at its deadline instead of blocking.
 * Connections are indexed in accept order, so accept must run before any call that names that
 * index. Bytes read from a connection are split into frames, and frames of any type go into one
 * pending list tagged with their connection, from which nextTcp picks the type it wants. Datagrams
 * are read one at a time and split into a qport head and frames.
 */
#pragma once
// A game server played by the test: a TCP listener and a UDP socket on one
// loopback port, driven step by step from the test thread. Every wait is
// bounded; nothing here runs on a thread of its own.
#include "Common/Network/MessageSerializer.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clienttest {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

/// True when `fd` becomes readable within `timeout`.
inline bool readable(int fd, std::chrono::milliseconds timeout) {
    // A timeout of zero only checks without waiting; a poll error (-1) counts as not readable.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

class ScriptedServer {
public:
    // Both sockets bind the one number from freePort, since TCP and UDP ports are separate; if
    // another process takes it in between, the binding constructors throw.
    ScriptedServer()
        : port(testsupport::freePort()),
          acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port)),
          udpSocket(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port)) {}

    std::string portText() const { return std::to_string(port); }

    /// Accepts the next connection; false if none came in time.
    bool accept(std::chrono::milliseconds timeout = 5000ms) {
        // A readable listening socket has a connection waiting, so the accept below does not
        // block.
        if (!readable(acceptor.native_handle(), timeout)) return false;
        auto socket = std::make_unique<tcp::socket>(io);
        acceptor.accept(*socket);
        connections.push_back(std::move(socket));
        // leftovers grows in step with connections, so leftovers[index] is always the
        // partial-frame buffer of connection index.
        leftovers.emplace_back();
        return true;
    }
    /// Whether another connection is waiting to be accepted.
    bool connectionPending(std::chrono::milliseconds timeout) {
        return readable(acceptor.native_handle(), timeout);
    }

    /// The next message of `type` on connection `index` (frames of other
    /// types are skipped); nullopt after the deadline or at end of stream.
    std::optional<NetworkEventPtr> nextTcp(MessageTypes::MessageType type, size_t index = 0,
                                           std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Frames already decoded are searched first, so a message read while waiting for
            // another type is not lost; frames of other types or connections stay queued for later
            // calls.
            for (auto it = pendingTcp.begin(); it != pendingTcp.end(); ++it) {
                if (it->first == index && (*it).second->messageType == type) {
                    NetworkEventPtr found = it->second;
                    pendingTcp.erase(it);
                    return found;
                }
            }
            // The time left is recomputed on each pass: with a 5000 ms timeout and 1200 ms spent,
            // the next read waits at most 3800 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // readTcp fails on timeout, peer close, read error or an index with no connection,
            // each of which ends the search.
            if (left.count() <= 0 || !readTcp(index, left)) return std::nullopt;
        }
    }
    /// True once connection `index` has ended (peer closed) within `timeout`.
    bool tcpEnded(size_t index, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Short polls let the deadline be checked; data that arrives before the close is still
            // decoded and queued, so nextTcp can return it later.
            if (!readable(connections[index]->native_handle(), 50ms)) continue;
            char buffer[2048];
            boost::system::error_code error;
            const size_t n = connections[index]->read_some(boost::asio::buffer(buffer), error);
            // An orderly close shows up as an end-of-file error from read_some.
            if (error || n == 0) return true;
            keep(index, buffer, n);
        }
        return false;
    }

    template <class M>
    void sendTcp(M const& message, size_t index = 0) {
        boost::asio::write(*connections[index], boost::asio::buffer(MessageSerializer::serializeMessage(message)));
    }
    void closeConnection(size_t index) {
        boost::system::error_code ignored;
        connections[index]->shutdown(tcp::socket::shutdown_both, ignored);
        connections[index]->close(ignored);
    }

    /// The next datagram: its source, qport head and frames.
    struct Datagram {
        udp::endpoint source;
        uint32_t qport = 0;
        std::list<NetworkEventPtr> events;
    };
    std::optional<Datagram> nextDatagram(std::chrono::milliseconds timeout = 5000ms) {
        if (!readable(udpSocket.native_handle(), timeout)) return std::nullopt;
        char buffer[2048];
        Datagram d;
        const size_t n = udpSocket.receive_from(boost::asio::buffer(buffer), d.source);
        // A datagram too short for a qport head is returned with qport 0 and no events rather than
        // nullopt, so the caller still sees that one arrived.
        if (n < QportBytes) return d;
        d.qport = MessageSerializer::qportFromBytes(buffer);
        std::string rest;
        // A partial frame at the end of a datagram stays in rest and is dropped; datagrams do not
        // continue one another.
        d.events = MessageSerializer::deserializeMessageArray(buffer + QportBytes, n - QportBytes, &rest);
        return d;
    }
    /// The next datagram holding a message of `type`, skipping others.
    std::optional<Datagram> nextDatagramWith(MessageTypes::MessageType type,
                                             std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // Datagrams without the wanted type are discarded here, not kept for later calls.
            auto d = nextDatagram(left);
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
    bool readTcp(size_t index, std::chrono::milliseconds timeout) {
        if (index >= connections.size() || !readable(connections[index]->native_handle(), timeout)) return false;
        char buffer[2048];
        boost::system::error_code error;
        const size_t n = connections[index]->read_some(boost::asio::buffer(buffer), error);
        if (error || n == 0) return false;
        keep(index, buffer, n);
        return true;
    }
    void keep(size_t index, char const* data, size_t n) {
        // leftovers[index] carries a frame split across two reads into the next call.
        for (auto& e : MessageSerializer::deserializeMessageArray(data, n, &leftovers[index]))
            pendingTcp.emplace_back(index, e);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor;
    udp::socket udpSocket;
    std::vector<std::unique_ptr<tcp::socket>> connections;
    std::vector<std::string> leftovers;
    std::list<std::pair<size_t, NetworkEventPtr>> pendingTcp;
};

template <class M>
M const& as(NetworkEventPtr const& event) {
    // No type check: the caller must know the message matches M, for example from the type it
    // passed to nextTcp.
    return static_cast<M const&>(*event->message);
}

}  // namespace clienttest
