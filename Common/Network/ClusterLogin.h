#pragma once
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/NetworkEvent.h"
#include "Common/Security/LoginHandshake.h"

#include "Object.pb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class MessageDispatcher;
class Network;

/// Game servers' logins, at both ends, when the cluster has a secret (see
/// LoginHandshake.h for the three steps). A connection whose login is under
/// way belongs to no endpoint of the program: the connector's link is handed
/// over only once the acceptor has proven the secret (so nothing but the
/// login goes out on it before), and the acceptor takes the login as it
/// always did only once the connector has answered. A connection that sends
/// anything else meanwhile, a wrong answer, or none within DeadlineMs, is
/// refused with one (rate-limited) diagnostic and closed.
///
/// Without a secret a connector's login goes out as it always did and an
/// acceptor takes logins as they come. Game clients never take part.
/// Main thread only.
class ClusterLogin {
public:
    /// Longest a login may wait for the other side's step.
    static constexpr int64_t DeadlineMs = 5000;
    /// Logins an acceptor holds at once; more are refused.
    static constexpr size_t MaxWaiting = 64;

    /// The connected socket once the acceptor is proven (the callee gives it
    /// to its endpoint and returns that endpoint, or null when it no longer
    /// wants the link), or null and the reason when the login failed.
    using Attach = std::function<CommEndpoint*(TcpSocketPtr socket, std::string const& error)>;

    /// `network` (not owned) owns this and outlives it.
    explicit ClusterLogin(Network& network);
    ~ClusterLogin();
    ClusterLogin(ClusterLogin const&) = delete;
    ClusterLogin& operator=(ClusterLogin const&) = delete;

    /// Null: no secret, logins as they always were.
    void setSecret(std::shared_ptr<ClusterSecret const> secret);
    bool hasSecret() const { return secret != nullptr; }

    /// Connector: logs in as server `ownId` on the freshly connected `socket`
    /// to `acceptor` (`peerName` names it in diagnostics), reading the
    /// connection from now on. `attach` runs once, in this call without a
    /// secret, else when the acceptor's step arrives or the login fails.
    void logIn(TcpSocketPtr socket, uint32_t ownId, LoginAcceptor acceptor, std::string peerName, Attach attach);

    /// Acceptor: a server's login (type 2) on a connection that is nothing
    /// yet. True when it is held here for the challenge (or refused); false
    /// without a secret: the caller takes it as before.
    bool holdServerLogin(CommEndpoint* endpoint, Veltra::Login const& login);

    /// Takes every event of a connection whose login is under way (true);
    /// false for any other. On the acceptor's side a right answer hands the
    /// held login to `dispatcher` on `endpoint`.
    bool intercept(NetworkEvent const& event, CommEndpoint* endpoint, MessageDispatcher& dispatcher);

    /// Once a tick: logins past their deadline are refused and closed.
    void expire();

    size_t waitingAcceptors() const { return accepting.size(); }
    size_t waitingConnectors() const { return connecting.size(); }

private:
    struct Accepting {
        std::unique_ptr<CommEndpoint> link;  ///< what our step is sent through
        Veltra::Login login;
        std::unique_ptr<AcceptorHandshake> handshake;
        std::string peer;
        int64_t deadline = 0;
    };
    struct Connecting {
        std::unique_ptr<CommEndpoint> link;
        std::unique_ptr<ConnectorHandshake> handshake;
        std::string peerName;
        Attach attach;
        int64_t deadline = 0;
    };

    bool interceptAccepting(NetworkEvent const& event, CommEndpoint* endpoint, MessageDispatcher& dispatcher);
    bool interceptConnecting(NetworkEvent const& event);
    /// Drops a finished login's entry; its link leaves the send queues.
    template <class Entry>
    void forget(Entry& entry);
    LoginAcceptor ownIdentity() const;

    Network& network;
    std::shared_ptr<ClusterSecret const> secret;
    std::map<TcpSocketPtr, Accepting> accepting;
    std::map<TcpSocketPtr, Connecting> connecting;
};
