/*
 * Keeps one peer's role, qport, TCP handle and optional UDP address, and provides the socket
 * helpers used from both threads. Closing always goes through closeTcpSocket, which moves the work
 * onto the socket's own executor. closeTcpSocketNow and remoteEndpointOf take one shared mutex, so
 * a main-thread read of the peer address never overlaps a close in progress. Copies share the same
 * socket handle, so closing through one endpoint closes the connection for every copy.
 */
#include "Common/Network/CommEndpoint.h"

#include "Common/Debug/Debug.h"

#include <boost/asio/dispatch.hpp>

#include <mutex>

CommEndpoint::CommEndpoint(CommEndpointTypes::CommEndpoint type) : type(type) {}

void CommEndpoint::resetEndpoint(CommEndpointTypes::CommEndpoint newType) {
    tcpSocket.reset();
    hasUdpEndpoint = false;
    type = newType;
}

void CommEndpoint::setTcpSocket(TcpSocketPtr socket) {
    if (tcpSocket) DebugLog(LogType::Error, "Error tcp socket is getting set twice\n");
    tcpSocket = std::move(socket);
}

boost::asio::ip::udp::endpoint const* CommEndpoint::getUdpEndpoint() const {
    return hasUdpEndpoint ? &udpEndpoint : nullptr;
}

boost::asio::ip::udp::endpoint* CommEndpoint::getUdpEndpoint() {
    return hasUdpEndpoint ? &udpEndpoint : nullptr;
}

void CommEndpoint::setUdpEndpoint(boost::asio::ip::udp::endpoint const& endpoint) {
    udpEndpoint = endpoint;
    hasUdpEndpoint = true;
}

void CommEndpoint::copyFromOther(CommEndpoint const* other) {
    // Copying onto itself returns early, so no member is assigned from itself.
    if (other == this) return;
    type = other->type;
    qport = other->qport;
    tcpSocket = other->tcpSocket;
    hasUdpEndpoint = other->hasUdpEndpoint;
    udpEndpoint = other->udpEndpoint;
}

std::unique_ptr<CommEndpoint> CommEndpoint::getEndpointCopy() const {
    // The copy holds the same shared socket handle as this endpoint, so both name one connection.
    auto copy = std::make_unique<CommEndpoint>(type);
    copy->copyFromOther(this);
    return copy;
}

TcpSocketPtr CommEndpoint::releaseTcpSocket() {
    TcpSocketPtr released = std::move(tcpSocket);
    tcpSocket.reset();
    return released;
}

void CommEndpoint::deleteTcpSocket() {
    if (!tcpSocket) return;
    // The close is queued first and only then is this endpoint's handle dropped; the queued lambda
    // holds its own copy of the pointer.
    closeTcpSocket(tcpSocket);
    tcpSocket.reset();
}

void closeTcpSocket(TcpSocketPtr const& socket) {
    if (!socket) return;
    // The I/O thread may be reading or writing this socket; asio sockets are
    // not safe to close from another thread, so the close runs there.
    boost::asio::dispatch(socket->get_executor(), [socket] {
        // dispatch runs the lambda inline when already on the executor's thread and queues it
        // otherwise; the by-value capture keeps the socket alive until it runs. Errors are ignored
        // because the socket goes away either way.
        boost::system::error_code ignored;
        closeTcpSocketNow(*socket, ignored);
    });
}

namespace {
// Orders a close on the I/O thread against reads of the peer address on the
// main thread: the close changes the socket object that the read looks at.
std::mutex& socketCloseMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

void sendWritesAtOnce(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void closeTcpSocketNow(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(socketCloseMutex());
    boost::system::error_code ignored;
    // Shutdown's error is dropped, since a peer that already left makes it fail; only close's
    // error reaches the caller.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(error);
}

boost::asio::ip::tcp::endpoint remoteEndpointOf(TcpSocketPtr const& socket, boost::system::error_code& error) {
    if (!socket) {
        // A null handle reports not_connected rather than being dereferenced.
        error = boost::asio::error::not_connected;
        return {};
    }
    std::lock_guard<std::mutex> lock(socketCloseMutex());
    return socket->remote_endpoint(error);
}

std::string peerAddressText(TcpSocketPtr const& socket) {
    boost::system::error_code error;
    auto const remote = remoteEndpointOf(socket, error);
    // Any error, including a null or closed socket, yields the empty string.
    return error ? std::string() : remote.address().to_string();
}
