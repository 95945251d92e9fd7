#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace CommEndpointTypes {
/// The role of a peer. Decides the send queue that serves it and whether
/// datagrams to it start with our qport (every role but Client).
enum CommEndpoint : int32_t {
    Unknown = -1,
    Server = 0,
    Client = 1,
    Watcher = 2,
    Coordinator = 3,
};
}  // namespace CommEndpointTypes

/// Shared handle of one TCP connection. The endpoints of a peer, the events it
/// produced and the pending read all refer to the same socket; the connection
/// is closed by CommEndpoint::deleteTcpSocket, the object goes with the last
/// holder.
using TcpSocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

/// The party at the other end: role, qport, TCP connection and UDP address.
/// Send queues are keyed by endpoint address, so an endpoint in use must stay
/// where it is; owners call the network facade's wantToDeleteEndpoint before
/// they destroy one. Main thread only.
class CommEndpoint {
public:
    explicit CommEndpoint(CommEndpointTypes::CommEndpoint type);
    virtual ~CommEndpoint() = default;

    CommEndpoint(CommEndpoint const&) = delete;
    CommEndpoint& operator=(CommEndpoint const&) = delete;

    /// Forget the connection (socket and UDP address) and take on `type`. The
    /// socket stays open: whoever else holds it decides. Qport and host stay.
    void resetEndpoint(CommEndpointTypes::CommEndpoint type);

    /// The TCP connection, or null.
    TcpSocketPtr const& getTcpSocket() const { return tcpSocket; }
    /// Logs an error when a socket is already set, then stores `socket` anyway.
    void setTcpSocket(TcpSocketPtr socket);
    /// Hands the connection to the caller and forgets it, without closing it.
    TcpSocketPtr releaseTcpSocket();

    /// The stored UDP address, or null when none was set.
    boost::asio::ip::udp::endpoint const* getUdpEndpoint() const;
    boost::asio::ip::udp::endpoint* getUdpEndpoint();
    void setUdpEndpoint(boost::asio::ip::udp::endpoint const& endpoint);

    /// Take over `other`'s type, qport, socket and UDP address; the host is
    /// kept (it names who logged in here, not who the other was).
    void copyFromOther(CommEndpoint const* other);

    /// A new endpoint with this one's type, qport, socket and UDP address and
    /// an empty host. Owned by the caller.
    std::unique_ptr<CommEndpoint> getEndpointCopy() const;

    /// Close the connection now and drop this endpoint's handle to it. Other
    /// holders keep a closed socket; its pending read ends with an error.
    void deleteTcpSocket();

    CommEndpointTypes::CommEndpoint type;
    /// The peer's qport; 0 until known.
    uint32_t qport = 0;
    /// The peer's IPv4 address as dotted text, when known.
    std::string host;

private:
    TcpSocketPtr tcpSocket;
    bool hasUdpEndpoint = false;
    boost::asio::ip::udp::endpoint udpEndpoint{boost::asio::ip::address_v4::any(), 0};
};

/// Closes `socket` on the thread that runs its I/O service (at once when called
/// there), so a close never races a read or write in progress on it.
void closeTcpSocket(TcpSocketPtr const& socket);

/// Shuts down and closes `socket` now. Only on the thread that runs its I/O
/// service; takes the lock that remoteEndpointOf takes.
void closeTcpSocketNow(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);

/// Turns Nagle's algorithm off on a connected socket: every connection sends
/// a tick's messages in one write, and a hand-over or a watch link must not
/// wait for the acknowledgement of the previous write (up to 40 ms of delayed
/// ACK). On the thread that runs its I/O service, before the socket is handed
/// on; a failure is ignored (the connection works, only slower).
void sendWritesAtOnce(boost::asio::ip::tcp::socket& socket);

/// Dotted IPv4 text of the socket's peer; empty without a connected peer.
/// Safe on the main thread, like remoteEndpointOf.
std::string peerAddressText(TcpSocketPtr const& socket);

/// The peer address of `socket`; `error` is set when there is none (closed,
/// never connected). Safe on the main thread although the I/O thread may close
/// the socket at any moment: the close and this read take the same lock.
boost::asio::ip::tcp::endpoint remoteEndpointOf(TcpSocketPtr const& socket, boost::system::error_code& error);
