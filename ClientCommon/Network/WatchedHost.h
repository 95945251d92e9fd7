#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// One server connection of the client: the master or a watched server.
///
/// Copies share the endpoint: the master/watcher swap moves entries between
/// `NetworkHelper::master` and the dispatcher's watched list, and the send
/// queues are keyed by endpoint address, so the endpoint object itself must
/// not change while the role does. The entry holding it last frees it.
struct watched_host {
    std::shared_ptr<CommEndpoint> endpoint;
    /// The boxes of the server's regions the client was told of (Welcome and
    /// every ConnectToNearBy naming this server), newest first. A server
    /// often holds several regions after a split or a merge; knowing only the
    /// first would let the client drop a connection it still needs or send no
    /// control copy before a hand-over into another of them.
    struct Box {
        Vector3 min;
        Vector3 max;
        bool operator==(Box const& other) const { return min == other.min && max == other.max; }
    };
    std::vector<Box> boxes;
    /// Boxes kept per server; the oldest goes first.
    static constexpr size_t MaxBoxes = 16;
    /// The server's id when it was named (Welcome, ConnectToNearBy), else -1.
    int64_t serverId = -1;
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

    /// Notes a box of the server (again: it becomes the newest).
    void addBox(Vector3 const& min, Vector3 const& max);
    /// Whether one of the boxes grown by `margin` on every side holds `p`.
    bool holds(Vector3 const& p, float margin) const;

    /// Same TCP peer address and port; both need an endpoint with a socket.
    bool operator==(watched_host const& other) const;
    bool operator!=(watched_host const& other) const { return !(*this == other); }
};
