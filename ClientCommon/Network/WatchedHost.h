#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

/// One server connection of the client: the master or a watched server.
///
/// Copies share the endpoint: the master/watcher swap moves entries between
/// `NetworkHelper::master` and the dispatcher's watched list, and the send
/// queues are keyed by endpoint address, so the endpoint object itself must
/// not change while the role does. The entry holding it last frees it.
struct watched_host {
    std::shared_ptr<CommEndpoint> endpoint;
    /// The server's region box as it announced it (Welcome or ConnectToNearBy).
    Vector3 min;
    Vector3 max;
    /// Set when the connection was closed for distance.
    bool disconnected = false;
    /// The server's TCP address, noted when the connection was made. Kept
    /// here because the socket itself belongs to the I/O thread, which may be
    /// closing it while the main thread compares hosts.
    boost::asio::ip::tcp::endpoint peerEndpoint;

    /// The TCP peer of the endpoint's connection; false without a connection.
    bool peer(boost::asio::ip::tcp::endpoint& out) const;
    /// "address:port" of the TCP peer, or "unknown".
    std::string peerText() const;

    /// Whether the box grown by `margin` on every side holds `p`.
    bool holds(Vector3 const& p, float margin) const {
        return p.x >= min.x - margin && p.x <= max.x + margin && p.y >= min.y - margin && p.y <= max.y + margin &&
               p.z >= min.z - margin && p.z <= max.z + margin;
    }

    /// Same TCP peer address and port; both need an endpoint with a socket.
    bool operator==(watched_host const& other) const;
    bool operator!=(watched_host const& other) const { return !(*this == other); }
};
