#pragma once
#include "Common/Security/ClusterSecret.h"

#include <cstdint>
#include <string>

// A game server's login with the cluster secret, in three messages:
//
//   connector -> acceptor   Login { serverId, challenge Cc }
//   acceptor  -> connector  LoginProof { challenge Ca, answer A(acceptor) }
//   connector -> acceptor   LoginProof { answer A(connector) }
//
// where A(side) = HMAC(secret, side, connector id, acceptor, Cc, Ca). Each side
// checks the other's answer over its own fresh challenge, so an answer seen on
// one connection is worth nothing on another, and the two sides' answers
// differ, so one cannot be sent back as the other. These two classes hold the
// rules; the network layer (ClusterLogin) carries the messages.

/// The accepting end of one login. `secret` outlives it.
class AcceptorHandshake {
public:
    /// For the login of server `connectorId` that brought `connectorChallenge`;
    /// `ownChallenge` is fresh from the random generator unless a test gives one.
    AcceptorHandshake(ClusterSecret const& secret, LoginAcceptor self, uint32_t connectorId,
                      std::string connectorChallenge, std::string ownChallenge = ClusterSecret::freshChallenge());

    /// False when the login brought no usable challenge: a server without the
    /// secret, to be refused.
    bool hasPeerChallenge() const { return peerChallenge.size() == ClusterSecret::ChallengeBytes; }
    /// What goes back: our challenge and our answer to the connector's.
    std::string const& challenge() const { return ownChallenge; }
    std::string proof() const;
    /// Whether `answer` proves the secret over our challenge.
    bool accepts(std::string const& answer) const;

    uint32_t connectorId() const { return connector; }

private:
    ClusterSecret const& secret;
    LoginAcceptor self;
    uint32_t connector;
    std::string peerChallenge;
    std::string ownChallenge;
};

/// The connecting end of one login. `secret` outlives it.
class ConnectorHandshake {
public:
    /// Server `selfId` logging in at `peer`.
    ConnectorHandshake(ClusterSecret const& secret, uint32_t selfId, LoginAcceptor peer,
                       std::string ownChallenge = ClusterSecret::freshChallenge());

    /// The challenge the login carries.
    std::string const& challenge() const { return ownChallenge; }
    /// Our answer when `peerProof` proves the secret over our challenge (and
    /// `peerChallenge` is one), else an empty string: the peer is refused.
    std::string respond(std::string const& peerChallenge, std::string const& peerProof) const;

private:
    ClusterSecret const& secret;
    uint32_t self;
    LoginAcceptor peer;
    std::string ownChallenge;
};
