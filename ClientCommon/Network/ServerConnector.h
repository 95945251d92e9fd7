#pragma once
#include "Common/Network/CommEndpoint.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>

class Network;

/// How the client reaches a server: the first one it is given and every one a
/// server tells it of (ConnectToNearBy). Never waits: the outcome comes back on
/// the main thread, later (the programs' connector, through the facade's
/// OutgoingConnector, whose outcomes each dispatch hands back) or at once (the
/// client's fuzz target, which hands out loopback connections of its own).
/// Main thread only.
class ServerConnector {
public:
    /// The connected socket and its server's address, or a null socket with
    /// the reason in `error`.
    using Done = std::function<void(TcpSocketPtr socket, boost::asio::ip::tcp::endpoint const& server,
                                    std::string const& error)>;

    virtual ~ServerConnector() = default;

    /// Starts connecting to `host`:`port` (IPv4); `done` runs exactly once,
    /// on the main thread, unless the connector goes first.
    virtual void connect(std::string const& host, std::string const& port, Done done) = 0;
};

/// The programs' connector: resolves and connects on the I/O thread, within
/// OutgoingConnector's deadline, through `network`'s outgoing connections.
class FacadeConnector : public ServerConnector {
public:
    explicit FacadeConnector(Network& network_) : network(network_) {}
    void connect(std::string const& host, std::string const& port, Done done) override;

private:
    Network& network;
};
