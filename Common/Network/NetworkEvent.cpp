/*
 * Sets and clears where a NetworkEvent came from: a TCP socket, or a UDP endpoint that counts only
 * while its flag is set.
 */
#include "Common/Network/NetworkEvent.h"

#include "Common/Debug/Debug.h"

void NetworkEvent::setTcpSocket(TcpSocketPtr socket) {
    if (tcpSocket) DebugLog(LogType::Error, "Error socket is reset\n");
    tcpSocket = std::move(socket);
}

void NetworkEvent::setUdpEndpoint(boost::asio::ip::udp::endpoint const& endpoint) {
    udpEndpoint = endpoint;
    hasUdpEndpoint = true;
}

boost::asio::ip::udp::endpoint const* NetworkEvent::getUdpEndpoint() const {
    return hasUdpEndpoint ? &udpEndpoint : nullptr;
}

void NetworkEvent::forgetSource() {
    tcpSocket.reset();
    // The endpoint value itself is kept; clearing the flag alone makes getUdpEndpoint return null.
    hasUdpEndpoint = false;
    qport = 0;
}
