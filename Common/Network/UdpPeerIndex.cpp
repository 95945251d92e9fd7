/*
 * Looks up endpoints by a 64-bit key packed from an IPv4 address and a qport, and keeps two maps
 * in step: byKey finds the endpoint for a datagram's source, and keyByEndpoint remembers each
 * endpoint's key so that re-adding or removing it can drop the old entry. Only IPv4 peers can be
 * entered or found, because the key holds a 32-bit address.
 */
#include "Common/Network/UdpPeerIndex.h"

bool UdpPeerIndex::add(CommEndpoint* endpoint) {
    if (!endpoint) return false;
    boost::system::error_code error;
    const auto peer = remoteEndpointOf(endpoint->getTcpSocket(), error);
    if (error || !peer.address().is_v4()) return false;
    add(endpoint, peer.address().to_v4());
    return true;
}

void UdpPeerIndex::add(CommEndpoint* endpoint, boost::asio::ip::address_v4 const& address) {
    if (!endpoint) return;
    // Dropping the endpoint's previous key first keeps one key per endpoint when it is re-entered
    // under a new address or qport.
    remove(endpoint);
    const uint64_t key = keyOf(address.to_uint(), endpoint->qport);
    auto [slot, inserted] = byKey.emplace(key, endpoint);
    // The key was taken, so the endpoint that held it loses its reverse entry and the slot is
    // handed over.
    if (!inserted) {
        // The connection moved on to this endpoint.
        keyByEndpoint.erase(slot->second);
        slot->second = endpoint;
    }
    keyByEndpoint[endpoint] = key;
}

void UdpPeerIndex::remove(CommEndpoint const* endpoint) {
    auto found = keyByEndpoint.find(endpoint);
    if (found == keyByEndpoint.end()) return;
    byKey.erase(found->second);
    keyByEndpoint.erase(found);
}

CommEndpoint* UdpPeerIndex::find(boost::asio::ip::udp::endpoint const& source, uint32_t qport) const {
    if (!source.address().is_v4()) return nullptr;
    return find(source.address().to_v4(), qport);
}

CommEndpoint* UdpPeerIndex::find(boost::asio::ip::address_v4 const& address, uint32_t qport) const {
    auto found = byKey.find(keyOf(address.to_uint(), qport));
    if (found == byKey.end()) return nullptr;
    CommEndpoint* endpoint = found->second;
    // A closed connection or a changed qport no longer speaks for the key.
    if (!endpoint->getTcpSocket() || endpoint->qport != qport) return nullptr;
    return endpoint;
}
