#pragma once
#include "Common/Network/MessageDispatcher.h"

#include <cstdint>
#include <string>

class CoordinatorRegionHandler;
class ControllingServer;

/// The coordinator's side of the conversation with the game servers: logins,
/// load reports (which split or merge regions), respawns of dead players and
/// closed connections. Every known peer is a ControllingServer of the region
/// handler's pool; everything else arrives as a temporary Unknown endpoint.
/// Main thread only, like every dispatcher.
class CoordinatorMessageDispatcher : public MessageDispatcher {
public:
    /// Player counts above this are taken as this: no server holds more, and
    /// the techniques add counts up in int.
    static constexpr uint32_t MaxReportedPopulation = 1000000;
    /// Longest port text taken from a login; peers are told this text.
    static constexpr size_t MaxPortTextBytes = 16;

    /// `network` owns this dispatcher; `regions` (not owned) is the pool it
    /// works on and outlives it.
    CoordinatorMessageDispatcher(Network& network, boost::asio::io_context* ioService,
                                 CoordinatorRegionHandler& regions);

    /// The pooled server whose qport matches and whose TCP peer has the
    /// datagram's address.
    CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source, uint32_t qport) override;
    /// The pooled server on this connection.
    CommEndpoint* lookUpCommEndpointTcp(TcpSocketPtr const& socket) override;

    /// Hands a leaving server's regions on and drops it from the pool.
    bool dispatchClosedConnection(CommEndpoint* endpoint) override;
    /// Type 2: pools the server and welcomes it. Player logins are refused.
    bool dispatchClientLogin(CommEndpoint* endpoint, Veltra::Login const* message) override;
    /// A dead player of the sending server: placed at its team's start point
    /// and handed to the server whose region holds that point.
    bool dispatchTransferControl(CommEndpoint* endpoint, Veltra::TransferControl const* message) override;
    /// Records the load; splits an overloaded server, merges an underloaded one.
    bool dispatchServerStatus(CommEndpoint* endpoint, Veltra::ServerStatus const* message) override;

private:
    /// The pooled server behind `endpoint`, or null for any other peer.
    ControllingServer* pooledServer(CommEndpoint* endpoint) const;

    CoordinatorRegionHandler& regions;
};
