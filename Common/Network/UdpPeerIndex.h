#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

/// Finds the client a datagram comes from by its source address and the
/// qport at its head, without asking any socket: the address is read once,
/// when the endpoint takes its role (a login, a hand-over), and the entry goes
/// when the endpoint goes or its connection moves to another endpoint.
///
/// One entry per (address, qport): entering an endpoint under a key another
/// one holds takes the key over (a player's connection becoming a watcher's,
/// a watcher's becoming a player's). Ports are not part of the key: a client
/// sends its datagrams from another port than its TCP connection's.
///
/// Main thread only, like the dispatcher that owns it.
class UdpPeerIndex {
public:
    /// Enters `endpoint` under its TCP peer's address and its qport; false
    /// (and nothing entered) without a connected socket.
    bool add(CommEndpoint* endpoint);
    /// Enters `endpoint` under `address` and its qport.
    void add(CommEndpoint* endpoint, boost::asio::ip::address_v4 const& address);
    /// Forgets `endpoint`'s entry, if it has one.
    void remove(CommEndpoint const* endpoint);
    /// The endpoint entered under (source address, qport) that still has its
    /// connection and that qport; null otherwise.
    CommEndpoint* find(boost::asio::ip::udp::endpoint const& source, uint32_t qport) const;
    /// The same by address alone, for a client named by its host text.
    CommEndpoint* find(boost::asio::ip::address_v4 const& address, uint32_t qport) const;

    size_t size() const { return byKey.size(); }

private:
    static uint64_t keyOf(uint32_t address, uint32_t qport) { return (static_cast<uint64_t>(address) << 32) | qport; }

    std::unordered_map<uint64_t, CommEndpoint*> byKey;
    std::unordered_map<CommEndpoint const*, uint64_t> keyByEndpoint;
};
