/*
 * Binds ClusterSecret's answer and verify to the two ends of one login. Each end fixes the side it
 * speaks for, and both always pass the connector's challenge first and the acceptor's second, so
 * the two ends compute over the same text.
 */
#include "Common/Security/LoginHandshake.h"

using Side = ClusterSecret::Side;

AcceptorHandshake::AcceptorHandshake(ClusterSecret const& secret_, LoginAcceptor self_, uint32_t connectorId,
                                     std::string connectorChallenge, std::string ownChallenge_)
    : secret(secret_),
      self(self_),
      connector(connectorId),
      peerChallenge(std::move(connectorChallenge)),
      ownChallenge(std::move(ownChallenge_)) {}

std::string AcceptorHandshake::proof() const {
    return secret.answer(Side::Acceptor, connector, self, peerChallenge, ownChallenge);
}

bool AcceptorHandshake::accepts(std::string const& answer) const {
    // A login without a usable challenge is refused before any verification.
    return hasPeerChallenge() && secret.verify(answer, Side::Connector, connector, self, peerChallenge, ownChallenge);
}

ConnectorHandshake::ConnectorHandshake(ClusterSecret const& secret_, uint32_t selfId, LoginAcceptor peer_,
                                       std::string ownChallenge_)
    : secret(secret_), self(selfId), peer(peer_), ownChallenge(std::move(ownChallenge_)) {}

std::string ConnectorHandshake::respond(std::string const& peerChallenge, std::string const& peerProof) const {
    // The acceptor's proof is checked over our own challenge before we answer. The empty string
    // signals refusal, because a real answer is always 32 bytes.
    if (!secret.verify(peerProof, Side::Acceptor, self, peer, ownChallenge, peerChallenge)) return std::string();
    return secret.answer(Side::Connector, self, peer, ownChallenge, peerChallenge);
}
