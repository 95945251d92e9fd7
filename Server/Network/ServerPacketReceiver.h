#pragma once
#include "Common/Network/ListeningPacketReceiver.h"

/// The game server's receiver: listens on the game port for clients and
/// neighbouring servers. Datagrams start with the sender's qport.
class ServerPacketReceiver final : public ListeningPacketReceiver {
public:
    /// `unusedPort` is not used; see ListeningPacketReceiver for the rest.
    ServerPacketReceiver(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                         short unusedPort, short port)
        : ListeningPacketReceiver(ioService, udpSocket, DatagramHead::Qport, static_cast<uint16_t>(port)) {
        (void)unusedPort;
    }
};
