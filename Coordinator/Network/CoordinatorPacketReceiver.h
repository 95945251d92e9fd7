#pragma once
#include "Common/Network/ListeningPacketReceiver.h"

/// The coordinator's receiver: listens on the coordinator's port for the game
/// servers' connections. Datagrams carry no qport head.
class CoordinatorPacketReceiver final : public ListeningPacketReceiver {
public:
    /// `unusedPort` is not used; see ListeningPacketReceiver for the rest.
    CoordinatorPacketReceiver(boost::asio::io_context* ioService, boost::asio::ip::udp::socket* udpSocket,
                              uint16_t unusedPort, uint16_t listenPort)
        : ListeningPacketReceiver(ioService, udpSocket, DatagramHead::None, listenPort) {
        (void)unusedPort;
    }
};
