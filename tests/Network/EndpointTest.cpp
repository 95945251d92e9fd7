/*
 * Exercises the network layer's connection bookkeeping with gtest and real Boost.Asio objects. The
 * CommEndpoint tests check the default state and that resetEndpoint drops the UDP address and type
 * but keeps qport. They also check that copies share the TCP socket pointer but not the host, that
 * a second setTcpSocket logs once, and that deleteTcpSocket closes the connection that copies and
 * the peer see once the io_context runs. The UdpPeerIndex tests check that a datagram's client is
 * found by source address plus qport, ignoring the source port, and that entries follow endpoints
 * whose socket or qport changes.
 */
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/NetworkEvent.h"
#include "Common/Network/UdpPeerIndex.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using boost::asio::ip::udp;

namespace {

// Each search restarts one past the last hit, so overlapping matches count too: "aa" in "aaa"
// gives 2. The tests use it to require that a log line appears exactly once.
int countOf(std::string const& text, std::string const& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

udp::endpoint peerAddress() { return {boost::asio::ip::make_address_v4("127.0.0.1"), 21042}; }

}  // namespace

// A Client endpoint starts with no host, no socket, no UDP address and qport 0.
TEST(CommEndpoint, UdpAddressLifecycleKeepsQportAcrossReset) {
    CommEndpoint endpoint(CommEndpointTypes::Client);
    EXPECT_EQ(endpoint.qport, 0u);
    EXPECT_TRUE(endpoint.host.empty());
    EXPECT_EQ(endpoint.getTcpSocket(), nullptr);
    EXPECT_EQ(endpoint.getUdpEndpoint(), nullptr);

    endpoint.setUdpEndpoint(peerAddress());
    // The qport is set after the address, so the reset below has a non-zero value to leave alone.
    endpoint.qport = 0x20003;
    ASSERT_NE(endpoint.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*endpoint.getUdpEndpoint(), peerAddress());

    // The reset changes the type and clears the UDP address, while qport survives.
    endpoint.resetEndpoint(CommEndpointTypes::Unknown);
    EXPECT_EQ(endpoint.getUdpEndpoint(), nullptr);
    EXPECT_EQ(endpoint.type, CommEndpointTypes::Unknown);
    EXPECT_EQ(endpoint.qport, 0x20003u);
}

// copyFromOther takes the type, qport, socket and address but keeps the target's own host, while
// getEndpointCopy yields an empty host.
TEST(CommEndpoint, CopiesNeverTakeTheSourceHost) {
    boost::asio::io_context io;
    CommEndpoint source(CommEndpointTypes::Watcher);
    source.qport = 7;
    source.host = "10.0.0.1";
    source.setUdpEndpoint(peerAddress());
    source.setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));

    CommEndpoint target(CommEndpointTypes::Unknown);
    target.host = "10.0.0.2";
    target.copyFromOther(&source);
    EXPECT_EQ(target.host, "10.0.0.2");
    EXPECT_EQ(target.type, CommEndpointTypes::Watcher);
    EXPECT_EQ(target.qport, 7u);
    // Both endpoints hold the same socket pointer, so they share one connection.
    EXPECT_EQ(target.getTcpSocket(), source.getTcpSocket());
    ASSERT_NE(target.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*target.getUdpEndpoint(), peerAddress());

    std::unique_ptr<CommEndpoint> copy = source.getEndpointCopy();
    EXPECT_TRUE(copy->host.empty());
    EXPECT_EQ(copy->type, CommEndpointTypes::Watcher);
    EXPECT_EQ(copy->qport, 7u);
    EXPECT_EQ(copy->getTcpSocket(), source.getTcpSocket());
    ASSERT_NE(copy->getUdpEndpoint(), nullptr);
    // The copy's address is its own storage, not a view of the source's.
    EXPECT_NE(copy->getUdpEndpoint(), source.getUdpEndpoint());
}

TEST(CommEndpoint, SettingSocketTwiceLogsOnceAndKeepsSecond) {
    boost::asio::io_context io;
    auto first = std::make_shared<boost::asio::ip::tcp::socket>(io);
    auto second = std::make_shared<boost::asio::ip::tcp::socket>(io);
    CommEndpoint endpoint(CommEndpointTypes::Server);
    // The capture goes through the process's stdout; fflush before reading makes sure buffered
    // text has reached it.
    testing::internal::CaptureStdout();
    endpoint.setTcpSocket(first);
    endpoint.setTcpSocket(second);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the second call logs, because the first set on an empty endpoint is silent; the later
    // socket is the one kept.
    EXPECT_EQ(countOf(out, "Error tcp socket is getting set twice\n"), 1);
    EXPECT_EQ(endpoint.getTcpSocket(), second);

    // NetworkEvent follows the same rule with its own message text.
    NetworkEvent event;
    testing::internal::CaptureStdout();
    event.setTcpSocket(first);
    event.setTcpSocket(second);
    std::fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "Error socket is reset\n"), 1);
    EXPECT_EQ(event.getTcpSocket(), second);
}

TEST(CommEndpoint, DeleteTcpSocketClosesConnectionSharedWithCopies) {
    boost::asio::io_context io;
    // Port 0 makes the system pick a free port, read back through local_endpoint, so the test
    // needs no fixed port.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    auto client = std::make_shared<boost::asio::ip::tcp::socket>(io);
    client->connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket accepted(io);
    acceptor.accept(accepted);

    CommEndpoint endpoint(CommEndpointTypes::Client);
    endpoint.setTcpSocket(client);
    std::unique_ptr<CommEndpoint> copy = endpoint.getEndpointCopy();
    endpoint.deleteTcpSocket();
    io.run();  // the close is handed to the thread that runs the I/O service
    EXPECT_EQ(endpoint.getTcpSocket(), nullptr);
    // The copy keeps its pointer, but the socket behind it is the one just closed.
    ASSERT_NE(copy->getTcpSocket(), nullptr);
    EXPECT_FALSE(copy->getTcpSocket()->is_open());

    // The peer sees the connection end.
    char byte;
    boost::system::error_code ec;
    // The error_code overload reports failure instead of throwing; eof means the client side was
    // closed in an orderly way.
    accepted.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(NetworkEvent, NewEventDefaults) {
    NetworkEvent event;
    EXPECT_EQ(event.qport, 0u);
    EXPECT_EQ(event.eventType, EventTypes::Message);
    EXPECT_EQ(event.message, nullptr);
    EXPECT_EQ(event.getUdpEndpoint(), nullptr);
    EXPECT_EQ(event.getTcpSocket(), nullptr);
    event.setUdpEndpoint(peerAddress());
    ASSERT_NE(event.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*event.getUdpEndpoint(), peerAddress());
}

// --- finding a datagram's client by address and qport ---------------------------

namespace {
boost::asio::ip::address_v4 v4(char const* text) { return boost::asio::ip::make_address_v4(text); }
// The source port defaults to 40000; find ignores it, so any value works.
udp::endpoint from(char const* address, unsigned short port = 40000) { return {v4(address), port}; }
}  // namespace

// Two clients on one host differ only by qport, so the index must key on address and qport
// together.
TEST(UdpPeerIndex, MatchesAddressAndQportButNotPort) {
    boost::asio::io_context io;
    CommEndpoint alice(CommEndpointTypes::Client), bob(CommEndpointTypes::Client);
    alice.setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));
    bob.setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));
    alice.qport = 0x10002;
    bob.qport = 0x10003;
    UdpPeerIndex index;
    index.add(&alice, v4("127.0.0.1"));
    index.add(&bob, v4("127.0.0.1"));

    // Source ports 1 and 2 appear nowhere in the index, yet they still match.
    EXPECT_EQ(index.find(from("127.0.0.1", 1), 0x10002), &alice);
    EXPECT_EQ(index.find(from("127.0.0.1", 2), 0x10003), &bob);
    EXPECT_EQ(index.find(from("127.0.0.2"), 0x10002), nullptr) << "another host with alice's qport";
    EXPECT_EQ(index.find(from("127.0.0.1"), 0x10004), nullptr);

    // A closed connection or a qport changed since no longer answers.
    bob.deleteTcpSocket();
    // find checks the endpoint's current state: once its socket is deleted, bob no longer matches.
    EXPECT_EQ(index.find(from("127.0.0.1"), 0x10003), nullptr);
    alice.qport = 0x10009;
    // The qport is read from the endpoint at lookup time, so the old value 0x10002 stops matching
    // after the change.
    EXPECT_EQ(index.find(from("127.0.0.1"), 0x10002), nullptr);
}

TEST(UdpPeerIndex, AConnectionMovingToAnotherEndpointTakesItsEntryAlong) {
    boost::asio::io_context io;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    CommEndpoint player(CommEndpointTypes::Client), watcher(CommEndpointTypes::Watcher);
    player.setTcpSocket(socket);
    watcher.setTcpSocket(socket);
    // Both endpoints share one socket and one qport, as during a hand-over.
    player.qport = watcher.qport = 0x30002;
    UdpPeerIndex index;
    index.add(&player, v4("10.0.0.5"));

    // The hand-over: the watcher takes the connection, then the player's
    // endpoint is let go. The watcher's entry must survive that.
    index.add(&watcher, v4("10.0.0.5"));
    // Removing the player must leave the watcher's entry for the same address and qport in place.
    index.remove(&player);
    EXPECT_EQ(index.find(from("10.0.0.5"), 0x30002), &watcher);
    EXPECT_EQ(index.size(), 1u);

    // Entering an endpoint again under a new qport drops its old entry.
    watcher.qport = 0x30007;
    // Adding an endpoint that is already present replaces its entry, so the size stays 1 rather
    // than 2.
    index.add(&watcher, v4("10.0.0.5"));
    EXPECT_EQ(index.find(from("10.0.0.5"), 0x30007), &watcher);
    EXPECT_EQ(index.size(), 1u);
    index.remove(&watcher);
    EXPECT_EQ(index.find(from("10.0.0.5"), 0x30007), nullptr);
    EXPECT_EQ(index.size(), 0u);
}

// Without an explicit address, add uses the remote address of the endpoint's TCP socket and
// reports whether it could.
TEST(UdpPeerIndex, TakesTheAddressFromTheConnectionsPeer) {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto accepted = std::make_shared<tcp::socket>(io);
    // The accepted socket's remote end is the client, so its peer address is 127.0.0.1.
    acceptor.accept(*accepted);

    CommEndpoint connected(CommEndpointTypes::Client), unconnected(CommEndpointTypes::Client);
    connected.setTcpSocket(accepted);
    connected.qport = 0x50002;
    UdpPeerIndex index;
    EXPECT_TRUE(index.add(&connected));
    // An endpoint with no socket has no peer address, so add returns false and enters nothing.
    EXPECT_FALSE(index.add(&unconnected));
    EXPECT_EQ(index.find(from("127.0.0.1"), 0x50002), &connected);
    EXPECT_EQ(index.size(), 1u);
}
