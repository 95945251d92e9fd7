/*
 * Runs a challenge-response login between cluster servers whenever a secret is set, on both ends
 * of a connection. The connecting side sends its login with a challenge and parks the link in
 * `connecting` until the acceptor's LoginProof arrives. The accepting side holds a server's Login
 * in `accepting`, answers with its own challenge and proof, and passes the login to the dispatcher
 * only after a correct reply. intercept() routes each TCP event of a pending socket to its side,
 * and expire() ends logins past their deadline. Each pending entry owns a temporary CommEndpoint,
 * which forget() passes to the network.
 */
#include "Common/Network/ClusterLogin.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"

#include <utility>

ClusterLogin::ClusterLogin(Network& network_) : network(network_) {}

ClusterLogin::~ClusterLogin() = default;

void ClusterLogin::setSecret(std::shared_ptr<ClusterSecret const> secret_) { secret = std::move(secret_); }

namespace {

/// The message's own name (also for types the wire names print as unknown).
std::string messageName(NetworkEvent const& event) {
    return event.message ? event.message->GetDescriptor()->name() : std::string("an unreadable message");
}

}  // namespace

LoginAcceptor ClusterLogin::ownIdentity() const {
    // A program set to prove as coordinator signs as the coordinator; every other program signs
    // with its node id.
    if (network.conduct().provesAsCoordinator) return LoginAcceptor::coordinator();
    return LoginAcceptor::server(static_cast<uint32_t>(network.getNodeId()));
}

template <class Entry>
void ClusterLogin::forget(Entry& entry) {
    if (entry.link) network.wantToDeleteEndpoint(entry.link.get());
}

// --- the connecting server ------------------------------------------------------

void ClusterLogin::logIn(TcpSocketPtr socket, uint32_t ownId, LoginAcceptor acceptor, std::string peerName,
                         Attach attach) {
    // Reading starts before any login message goes out, so the reply can arrive. Without a secret,
    // the plain server login is sent at once and nothing is held.
    if (!socket) return;
    if (AbstractPacketReceiver* receiver = network.getReceiver()) receiver->asyncReceive(socket);
    if (!secret) {
        CommEndpoint* endpoint = attach(socket, std::string());
        if (endpoint == nullptr) {
            closeTcpSocket(socket);
            return;
        }
        if (Sender* sender = network.getSender()) sender->sendServerLogin(ownId, endpoint);
        return;
    }
    Connecting entry;
    entry.link = std::make_unique<CommEndpoint>(CommEndpointTypes::Server);
    entry.link->setTcpSocket(socket);
    entry.handshake = std::make_unique<ConnectorHandshake>(*secret, ownId, acceptor);
    entry.peerName = std::move(peerName);
    entry.attach = std::move(attach);
    // The deadline is an absolute Timer time, and expire() compares against it.
    entry.deadline = Timer::getCurrentTime() + DeadlineMs;
    // The challenge goes out on the temporary link, not on a game endpoint, because attach runs
    // only after the proof.
    if (Sender* sender = network.getSender())
        sender->sendServerLogin(ownId, entry.link.get(), entry.handshake->challenge());
    connecting[socket] = std::move(entry);
}

bool ClusterLogin::interceptConnecting(NetworkEvent const& event) {
    auto found = connecting.find(event.getTcpSocket());
    if (found == connecting.end()) return false;
    // Other event types on a pending socket are swallowed and leave the entry pending; only a
    // message or a close settles it.
    if (event.eventType != EventTypes::Message && event.eventType != EventTypes::ClosedConnection) return true;
    TcpSocketPtr socket = found->first;
    // The entry is moved out and erased before any callback runs, so attach can start a new login
    // on this socket without finding the old entry.
    Connecting entry = std::move(found->second);
    connecting.erase(found);
    forget(entry);

    if (event.eventType == EventTypes::ClosedConnection) {
        entry.attach(nullptr, "the connection closed during the login");
        return true;
    }
    std::string answer;
    if (event.messageType == MessageTypes::LoginProof && event.message) {
        auto const& proof = static_cast<Veltra::LoginProof const&>(*event.message);
        // An empty result from respond is taken as the acceptor failing our challenge, and the
        // link is closed below.
        answer = entry.handshake->respond(proof.challenge(), proof.answer());
        if (answer.empty())
            RateLimitedLog(LogType::Error,
                           "Error, %s gave a wrong answer to our cluster challenge (another secret?), "
                           "connection closed\n",
                           entry.peerName.c_str());
    } else {
        RateLimitedLog(LogType::Error,
                       "Error, %s did not prove the cluster secret (it sent %s first; has it no secret?), "
                       "connection closed\n",
                       entry.peerName.c_str(), messageName(event).c_str());
    }
    if (answer.empty()) {
        closeTcpSocket(socket);
        entry.attach(nullptr, "it did not prove the cluster secret");
        return true;
    }
    CommEndpoint* endpoint = entry.attach(socket, std::string());
    // When attach refuses the socket, it is closed without the proof being sent.
    if (endpoint == nullptr) {
        closeTcpSocket(socket);
        return true;
    }
    // The first thing on the link now that it is the endpoint's: nothing of
    // the game goes out before the acceptor has taken the login.
    if (Sender* sender = network.getSender()) sender->sendLoginProof(std::string(), answer, endpoint);
    return true;
}

// --- the accepting program ------------------------------------------------------

bool ClusterLogin::holdServerLogin(CommEndpoint* endpoint, Veltra::Login const& login) {
    if (!secret) return false;
    TcpSocketPtr const& socket = endpoint->getTcpSocket();
    const std::string peer = peerAddressText(socket);
    const uint32_t id = login.serverid();
    if (!socket) return true;  // a server logs in on its connection only
    // A login whose challenge is not exactly ChallengeBytes long, such as an empty one from a
    // server without a secret, is refused and closed.
    if (login.challenge().size() != ClusterSecret::ChallengeBytes) {
        RateLimitedLog(LogType::Error, "Error, login as server %u from %s refused: it shows no cluster secret\n", id,
                       peer.c_str());
        closeTcpSocket(socket);
        return true;
    }
    // MaxWaiting bounds the pending logins, so unanswered connections cannot grow the map without
    // limit.
    if (accepting.size() >= MaxWaiting) {
        RateLimitedLog(LogType::Error, "Error, login as server %u from %s refused: %zu logins wait already\n", id,
                       peer.c_str(), accepting.size());
        closeTcpSocket(socket);
        return true;
    }
    Accepting entry;
    entry.link = std::make_unique<CommEndpoint>(CommEndpointTypes::Server);
    entry.link->setTcpSocket(socket);
    // The Login is kept by value so that it can be dispatched once the proof arrives.
    entry.login = login;
    // The handshake binds this program's identity, the claimed server id and the connector's
    // challenge. Its own challenge and proof go back in one LoginProof.
    entry.handshake = std::make_unique<AcceptorHandshake>(*secret, ownIdentity(), id, login.challenge());
    entry.peer = peer;
    entry.deadline = Timer::getCurrentTime() + DeadlineMs;
    if (Sender* sender = network.getSender())
        sender->sendLoginProof(entry.handshake->challenge(), entry.handshake->proof(), entry.link.get());
    accepting[socket] = std::move(entry);
    return true;
}

bool ClusterLogin::interceptAccepting(NetworkEvent const& event, CommEndpoint* endpoint,
                                      MessageDispatcher& dispatcher) {
    auto found = accepting.find(event.getTcpSocket());
    if (found == accepting.end()) return false;
    if (event.eventType != EventTypes::Message && event.eventType != EventTypes::ClosedConnection) return true;
    TcpSocketPtr socket = found->first;
    Accepting entry = std::move(found->second);
    accepting.erase(found);
    forget(entry);
    const uint32_t id = entry.handshake->connectorId();

    if (event.eventType == EventTypes::ClosedConnection) {
        RateLimitedLog(LogType::Error, "Error, login as server %u from %s refused: it left before answering\n", id,
                       entry.peer.c_str());
        return false;  // the program sees an unknown peer leave, as before
    }
    if (event.messageType != MessageTypes::LoginProof || !event.message) {
        RateLimitedLog(LogType::Error, "Error, login as server %u from %s refused: it sent %s before its answer\n",
                       id, entry.peer.c_str(), messageName(event).c_str());
        closeTcpSocket(socket);
        return true;
    }
    auto const& proof = static_cast<Veltra::LoginProof const&>(*event.message);
    if (!entry.handshake->accepts(proof.answer())) {
        RateLimitedLog(LogType::Error,
                       "Error, login as server %u from %s refused: wrong answer to the cluster challenge\n", id,
                       entry.peer.c_str());
        closeTcpSocket(socket);
        return true;
    }
    DebugLog(LogType::Info, "Server %u from %s proved the cluster secret\n", id, entry.peer.c_str());
    // The held Login reaches the dispatcher only now, with the endpoint of the event that carried
    // the proof.
    dispatcher.dispatchClientLogin(endpoint, &entry.login);
    return true;
}

// --- both ----------------------------------------------------------------------

bool ClusterLogin::intercept(NetworkEvent const& event, CommEndpoint* endpoint, MessageDispatcher& dispatcher) {
    // With nothing pending, or for an event without a TCP socket, the event passes through
    // untouched.
    if ((accepting.empty() && connecting.empty()) || !event.getTcpSocket()) return false;
    // The connecting side is checked first; false from both leaves the event to normal dispatch.
    if (interceptConnecting(event)) return true;
    return interceptAccepting(event, endpoint, dispatcher);
}

void ClusterLogin::expire() {
    if (accepting.empty() && connecting.empty()) return;
    const int64_t now = Timer::getCurrentTime();
    // Expired acceptor logins call no callback, so they are closed and erased inside the loop.
    for (auto it = accepting.begin(); it != accepting.end();) {
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        RateLimitedLog(LogType::Error, "Error, login as server %u from %s refused: no answer within %lld ms\n",
                       it->second.handshake->connectorId(), it->second.peer.c_str(),
                       static_cast<long long>(DeadlineMs));
        closeTcpSocket(it->first);
        forget(it->second);
        it = accepting.erase(it);
    }
    // Each callback may start another login: take the expired ones out first.
    std::map<TcpSocketPtr, Connecting> expired;
    for (auto it = connecting.begin(); it != connecting.end();) {
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        // extract moves the map node without copying the entry, and the post-increment advances
        // past it before it leaves the map.
        expired.insert(connecting.extract(it++));
    }
    for (auto& [socket, entry] : expired) {
        RateLimitedLog(LogType::Error,
                       "Error, %s gave no answer to our cluster challenge within %lld ms, connection closed\n",
                       entry.peerName.c_str(), static_cast<long long>(DeadlineMs));
        closeTcpSocket(socket);
        forget(entry);
        // attach learns of the failure only after the socket is closed and the entry is out of
        // `connecting`.
        entry.attach(nullptr, "no answer to the cluster challenge");
    }
}
