#pragma once
// Picks a loopback port for a test. Ports are drawn from 10000-32767 (binding
// port 0 would give one above 32767 on Linux) and must be free for both TCP
// and UDP, since servers listen on one number for both.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace testsupport {

constexpr uint16_t LowestTestPort = 10000;
constexpr uint16_t HighestTestPort = 32767;

/// A port in [10000, 32767] that 127.0.0.1 could bind for TCP and UDP a moment
/// ago. Throws after a bounded number of attempts.
inline uint16_t freePort() {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(LowestTestPort, HighestTestPort);
    boost::asio::io_context io;
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        boost::system::error_code tcpError, udpError;
        boost::asio::ip::tcp::acceptor tcp(io);
        tcp.open(boost::asio::ip::tcp::v4(), tcpError);
        if (!tcpError) tcp.bind({loopback, port}, tcpError);
        if (tcpError) continue;
        boost::asio::ip::udp::socket udp(io);
        udp.open(boost::asio::ip::udp::v4(), udpError);
        if (!udpError) udp.bind({loopback, port}, udpError);
        if (!udpError) return port;
    }
    throw std::runtime_error("no free test port in 10000-32767");
}

}  // namespace testsupport
