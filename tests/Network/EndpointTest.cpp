#include "Common/Network/CommEndpoint.h"
#include "Common/Network/NetworkEvent.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using boost::asio::ip::udp;

namespace {

int countOf(std::string const& text, std::string const& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

udp::endpoint peerAddress() { return {boost::asio::ip::make_address_v4("127.0.0.1"), 21042}; }

}  // namespace

TEST(CommEndpoint, UdpAddressLifecycleKeepsQportAcrossReset) {
    CommEndpoint endpoint(CommEndpointTypes::Client);
    EXPECT_EQ(endpoint.qport, 0u);
    EXPECT_TRUE(endpoint.host.empty());
    EXPECT_EQ(endpoint.getTcpSocket(), nullptr);
    EXPECT_EQ(endpoint.getUdpEndpoint(), nullptr);

    endpoint.setUdpEndpoint(peerAddress());
    endpoint.qport = 0x20003;
    ASSERT_NE(endpoint.getUdpEndpoint(), nullptr);
    EXPECT_EQ(*endpoint.getUdpEndpoint(), peerAddress());

    endpoint.resetEndpoint(CommEndpointTypes::Unknown);
    EXPECT_EQ(endpoint.getUdpEndpoint(), nullptr);
    EXPECT_EQ(endpoint.type, CommEndpointTypes::Unknown);
    EXPECT_EQ(endpoint.qport, 0x20003u);
}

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
    testing::internal::CaptureStdout();
    endpoint.setTcpSocket(first);
    endpoint.setTcpSocket(second);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "Error tcp socket is getting set twice\n"), 1);
    EXPECT_EQ(endpoint.getTcpSocket(), second);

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
    ASSERT_NE(copy->getTcpSocket(), nullptr);
    EXPECT_FALSE(copy->getTcpSocket()->is_open());

    // The peer sees the connection end.
    char byte;
    boost::system::error_code ec;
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
