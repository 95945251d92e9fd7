#pragma once
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/MessageTypes.h"

#include <google/protobuf/message.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

namespace EventTypes {
enum EventTypes : int32_t {
    Message = 0,
    NewConnection = 1,
    ClosedConnection = 2,
};
}  // namespace EventTypes

/// One received happening: a decoded message, an accepted TCP connection or a
/// closed one, and where it came from. Written on the I/O thread before it is
/// queued, read on the main thread after; always held by std::shared_ptr.
class NetworkEvent {
public:
    NetworkEvent() = default;
    NetworkEvent(NetworkEvent const&) = delete;
    NetworkEvent& operator=(NetworkEvent const&) = delete;

    /// Logs an error when a socket is already set, then stores `socket` anyway.
    void setTcpSocket(TcpSocketPtr socket);
    /// The connection the event came on, or null for a datagram.
    TcpSocketPtr const& getTcpSocket() const { return tcpSocket; }

    void setUdpEndpoint(boost::asio::ip::udp::endpoint const& endpoint);
    /// The datagram's source, or null when the event did not come by UDP.
    boost::asio::ip::udp::endpoint const* getUdpEndpoint() const;

    /// Forgets the connection, the datagram source and the qport, keeping
    /// the message for the next frame parsed into it (EventRecycler).
    void forgetSource();

    /// For a datagram received by a server: the qport at its head; 0 otherwise.
    uint32_t qport = 0;
    EventTypes::EventTypes eventType = EventTypes::Message;
    /// Meaningful for message events only.
    MessageTypes::MessageType messageType = MessageTypes::Logout;
    /// The decoded message, owned by the event.
    std::unique_ptr<google::protobuf::Message> message;

private:
    bool hasUdpEndpoint = false;
    boost::asio::ip::udp::endpoint udpEndpoint{boost::asio::ip::address_v4::any(), 0};
    TcpSocketPtr tcpSocket;
};

using NetworkEventPtr = std::shared_ptr<NetworkEvent>;
