#pragma once
#include "Common/Network/OutgoingConnector.h"

#include <cstdint>
#include <functional>
#include <string>

class Network;

/// The server's link to the coordinator after start-up: when the connection
/// closes (the coordinator stopped, restarted or cut us off), the server
/// connects again in the background, with back-off, and logs in anew once the
/// connection is up (with the cluster secret, once the coordinator has proven
/// it). Never waits on the network. Main thread only.
class CoordinatorLink {
public:
    /// `network` (not owned) outlives the link.
    CoordinatorLink(Network& network, std::string host, std::string port, uint32_t serverId);

    /// Once a second: starts a connect if the coordinator's connection is gone,
    /// none is under way and the back-off allows it. `nowMs` is any steady
    /// millisecond clock.
    void check(int64_t nowMs);

    /// Logs in on `socket`, freshly connected to the coordinator (at start-up,
    /// or from a connect of check), with the cluster secret when there is
    /// one; the coordinator endpoint takes the connection once the login's
    /// first steps are through. `nowMs` as for check.
    void logIn(TcpSocketPtr socket, int64_t nowMs);

    /// A connect or a login is under way.
    bool connecting() const { return inFlight; }
    ConnectBackoff const& backoff() const { return retry; }

private:
    void ended(TcpSocketPtr socket, std::string const& error);

    Network& network;
    std::string host;
    std::string port;
    uint32_t serverId;
    ConnectBackoff retry;
    bool inFlight = false;
    int64_t lastCheck = 0;
};
