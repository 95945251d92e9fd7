#pragma once
// Drives a program's dispatcher with decoded messages of every type, in any
// order, from any kind of peer: the input is a series of records, each naming
// a peer and what reaches us from it (frames on its connection, a datagram,
// its connection opening or closing). After the records the tick's flush
// runs, so what the handlers queued is sent too (to loopback peers only).
//
// Record: one byte (peer = low 3 bits, kind = next 2 bits), then for frames
// and datagrams one length byte and that many bytes.
#include "Common/Engine/Timer.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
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

/// The peers: connected loopback pairs (our ends and theirs), each with a
/// datagram address of its own. Made once per process; only a pair whose
/// connection a handler closed is made again, so an input costs no
/// connections of its own. Both ends close with a reset (linger 0): closed
/// pairs leave nothing in TIME_WAIT behind.
class Peers {
public:
    explicit Peers(boost::asio::io_context& io_) : io(io_), acceptor(io_) {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(loopback(), testsupport::freePort()));
        acceptor.listen();
        sockets.resize(PeerCount);
        remote.resize(PeerCount);
        addresses.resize(PeerCount);
        for (size_t i = 0; i < PeerCount; ++i) connect(i);
    }

    /// Between inputs: reads away what the program sent to the peers and
    /// connects again every peer whose connection was closed.
    void renew() {
        for (size_t i = 0; i < PeerCount; ++i) {
            if (!sockets[i]->is_open() || !remote[i]->is_open()) {
                connect(i);
                continue;
            }
            boost::system::error_code error;
            for (int reads = 0; reads < 64 && remote[i]->available(error) > 0 && !error; ++reads)
                remote[i]->read_some(boost::asio::buffer(sink), error);
            if (error) connect(i);
        }
    }

    std::vector<TcpSocketPtr> sockets;    ///< our ends, as a program's receiver would have them
    std::vector<udp::endpoint> addresses;  ///< each peer's datagram address

private:
    static boost::asio::ip::address_v4 loopback() { return boost::asio::ip::make_address_v4("127.0.0.1"); }

    static void closeAtOnce(TcpSocketPtr const& socket) {
        if (!socket) return;
        boost::system::error_code ignored;
        socket->close(ignored);
    }

    void connect(size_t i) {
        closeAtOnce(sockets[i]);
        closeAtOnce(remote[i]);
        auto theirs = std::make_shared<tcp::socket>(io);
        theirs->connect(acceptor.local_endpoint());
        auto ours = std::make_shared<tcp::socket>(io);
        acceptor.accept(*ours);
        theirs->set_option(tcp::socket::linger(true, 0));
        ours->set_option(tcp::socket::linger(true, 0));
        remote[i] = theirs;
        sockets[i] = ours;
        addresses[i] = udp::endpoint(loopback(), static_cast<unsigned short>(theirs->local_endpoint().port()));
    }

    boost::asio::io_context& io;
    tcp::acceptor acceptor;
    std::vector<TcpSocketPtr> remote;
    std::array<char, 65536> sink;
};

/// What every dispatcher target is made of: the program's clock, its I/O
/// context (run only by the harness's polls), its network facade, the peers
/// and a loopback port nobody listens on.
struct Harness {
    Harness() {
        std::freopen("/dev/null", "w", stdout);  // the handlers' diagnostics
        Timer::setClockSource(&readFakeNow);
    }
    /// After the program's init: the peers.
    void makePeers() { peers = std::make_unique<Peers>(io); }
    /// The tick's flush, and the I/O it started.
    void flush() {
        network.getSender()->sendMessages();
        io.poll();
    }
    /// After the input's state was reset: closes finish, peers are renewed.
    void endInput() {
        io.poll();
        peers->renew();
    }

    boost::asio::io_context io;
    Network network;
    std::unique_ptr<Peers> peers;
    std::string deadPort = std::to_string(testsupport::freePort());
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

/// Feeds one input: peer i's frames come on its socket, its datagrams from
/// its address with qport `qportBase + i`.
inline void feed(uint8_t const* data, size_t size, Harness& harness, uint32_t qportBase) {
    MessageDispatcher* dispatcher = harness.network.getDispatcher();
    Peers& peers = *harness.peers;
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
            keepOnLoopback(*message, harness.deadPort);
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
