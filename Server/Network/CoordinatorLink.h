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
/// it). The login is complete only with the coordinator's welcome: until then
/// nothing but the login goes out (see loggedIn), and a connection closed
/// before it is a refused login, which backs off like a login refused for a
/// wrong answer (a coordinator without our secret, or one with a secret when
/// we have none). Never waits on the network. Main thread only.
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

    /// The coordinator's welcome came on the connection it holds now: the
    /// login is complete, the back-off starts again from the first delay.
    void welcomed();
    /// Logged in: connected, and welcomed on this connection. Load reports
    /// wait for it.
    bool loggedIn() const;

    /// A connect or a login is under way.
    bool connecting() const { return inFlight; }
    ConnectBackoff const& backoff() const { return retry; }

private:
    void ended(TcpSocketPtr socket, std::string const& error);
    /// A login failed for `reason`: the next try waits for the back-off.
    void refused(std::string const& reason);

    Network& network;
    std::string host;
    std::string port;
    uint32_t serverId;
    ConnectBackoff retry;
    bool inFlight = false;
    int64_t lastCheck = 0;
    TcpSocketPtr attachedOn;  ///< the connection our login went out on last
    TcpSocketPtr welcomedOn;  ///< the connection the last welcome came on
};
