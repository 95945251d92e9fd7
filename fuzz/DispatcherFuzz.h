#pragma once
// Drives a program's dispatcher with decoded messages of every type, in any
// order, from any kind of peer: the input is a series of records, each naming
// a peer and what reaches us from it (frames on its connection, a datagram,
// its connection opening or closing). After the records the tick's flush
// runs, so what the handlers queued is sent too (to loopback peers only).
//
// Record: one byte (peer = low 3 bits, kind = next 2 bits), then for frames
// and datagrams one length byte and that many bytes.
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dispatcherfuzz {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr size_t PeerCount = 8;

/// The programs' clock during fuzzing: it moves only when the harness says,
/// so the 2 s between map changes and the report timeout can be crossed.
inline int64_t& fakeNow() {
    static int64_t now = 1000000;
    return now;
}
inline int64_t readFakeNow() { return fakeNow(); }

/// The peers: connected loopback sockets (our ends), each with a datagram
/// address of its own.
struct Peers {
    explicit Peers(boost::asio::io_context& io) : acceptor(io, tcp::endpoint(tcp::v4(), 0)) {
        const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
        acceptor.close();
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(loopback, testsupport::freePort()));
        acceptor.listen();
        for (size_t i = 0; i < PeerCount; ++i) {
            auto theirs = std::make_shared<tcp::socket>(io);
            theirs->connect(acceptor.local_endpoint());
            auto ours = std::make_shared<tcp::socket>(io);
            acceptor.accept(*ours);
            remote.push_back(theirs);
            sockets.push_back(ours);
            addresses.emplace_back(loopback, static_cast<unsigned short>(theirs->local_endpoint().port()));
        }
    }
    tcp::acceptor acceptor;
    std::vector<TcpSocketPtr> remote;
    std::vector<TcpSocketPtr> sockets;
    std::vector<udp::endpoint> addresses;
};

/// Texts that would make us connect elsewhere are pointed at loopback, at a
/// port nobody listens on, before the dispatcher sees them.
inline void keepOnLoopback(NetworkEvent& event, std::string const& deadPort) {
    if (event.messageType == MessageTypes::RegionUpdate) {
        auto& update = static_cast<Veltra::RegionUpdate&>(*event.message);
        for (auto& host : *update.mutable_hosts()) {
            host.set_host("127.0.0.1");
            host.set_port(deadPort);
        }
    }
}

/// Feeds one input; `peerSocket(i)` decides which socket stands for peer i
/// (a peer whose socket was closed by a handler gets a fresh identity next time).
inline void feed(uint8_t const* data, size_t size, Network& network, Peers& peers, uint32_t qportBase,
                 std::string const& deadPort) {
    MessageDispatcher* dispatcher = network.getDispatcher();
    size_t pos = 0;
    while (pos < size) {
        const uint8_t head = data[pos++];
        const size_t peer = head & 7u;
        const int kind = (head >> 3) & 3;
        auto event = std::make_shared<NetworkEvent>();
        if (kind == 2 || kind == 3) {
            event->eventType = kind == 2 ? EventTypes::NewConnection : EventTypes::ClosedConnection;
            event->setTcpSocket(peers.sockets[peer]);
            dispatcher->dispatchEvent(event);
            continue;
        }
        if (pos >= size) break;
        const size_t wanted = data[pos++];
        const size_t length = std::min(wanted, size - pos);
        std::string leftovers;
        auto events = MessageSerializer::deserializeMessageArray(reinterpret_cast<char const*>(data + pos), length,
                                                                 &leftovers);
        pos += length;
        for (auto& message : events) {
            keepOnLoopback(*message, deadPort);
            if (kind == 0) {
                message->setTcpSocket(peers.sockets[peer]);
            } else {
                message->setUdpEndpoint(peers.addresses[peer]);
                message->qport = qportBase + static_cast<uint32_t>(peer);
            }
            dispatcher->dispatchEvent(message);
        }
    }
}

}  // namespace dispatcherfuzz
