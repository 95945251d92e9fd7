/*
 * Keeps the server's coordinator connection up after start-up. check, called periodically, notices
 * a closed connection and dials again when the back-off allows. ended takes the connect result and
 * passes a fresh socket to logIn, whose cluster-login callback attaches it to the coordinator
 * endpoint. welcomed and loggedIn compare the endpoint's current socket with the sockets recorded
 * at attach and at welcome, so a connection closed before its welcome counts as a refused login.
 * inFlight keeps connects and logins to one at a time, and lastCheck supplies the time for
 * back-off updates made in callbacks.
 */
#include "Server/Network/CoordinatorLink.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"

CoordinatorLink::CoordinatorLink(Network& network_, std::string host_, std::string port_, uint32_t serverId_)
    : network(network_), host(std::move(host_)), port(std::move(port_)), serverId(serverId_) {}

void CoordinatorLink::check(int64_t nowMs) {
    lastCheck = nowMs;
    // Read from the endpoint's socket, so it reflects any close the dispatcher has handled since
    // the previous check.
    const bool connected = network.getCoordinatorEndpoint()->getTcpSocket() != nullptr;
    if (!connected && attachedOn) {
        // A coordinator that refuses a login closes the connection at once
        // (one that cannot check our secret, or that wants one we do not
        // have): that is a failed login, not a coordinator that went away.
        const bool wasWelcomed = attachedOn == welcomedOn;
        // Both records are dropped so the same closed connection is judged only once.
        attachedOn.reset();
        welcomedOn.reset();
        if (!wasWelcomed) refused("the coordinator closed the connection before its welcome");
    }
    // Nothing new starts while a connect or login is under way or the endpoint already holds a
    // socket; the back-off is asked last.
    if (inFlight || connected || !retry.mayTry(nowMs)) return;
    inFlight = true;
    network.connectAsync(host, port, [this](TcpSocketPtr socket, std::string const& error) {
        ended(std::move(socket), error);
    });
}

void CoordinatorLink::ended(TcpSocketPtr socket, std::string const& error) {
    if (!socket) {
        inFlight = false;
        // The failure is timed at the last check, the newest time the link knows in a callback.
        retry.failed(lastCheck);
        RateLimitedLog(LogType::Error, "Could not reach the coordinator at %s:%s (%s), next try in %lld ms\n",
                       host.c_str(), port.c_str(), error.c_str(),
                       static_cast<long long>(retry.nextTry() - lastCheck));
        return;
    }
    // The endpoint got a socket by another path meanwhile; this extra one is closed and the
    // back-off left alone.
    if (network.getCoordinatorEndpoint()->getTcpSocket()) {
        inFlight = false;
        closeTcpSocket(socket);
        return;
    }
    DebugLog(LogType::Info, "Connected to the coordinator at %s:%s again, logging in\n", host.c_str(), port.c_str());
    logIn(std::move(socket), lastCheck);
}

void CoordinatorLink::logIn(TcpSocketPtr socket, int64_t nowMs) {
    lastCheck = nowMs;
    ClusterLogin* logins = network.getClusterLogin();
    // Without a cluster login or a socket, returns before starting any login.
    if (!logins || !socket) return;
    inFlight = true;
    logins->logIn(std::move(socket), serverId, LoginAcceptor::coordinator(),
                  "the coordinator at " + host + ":" + port,
                  [this](TcpSocketPtr connected, std::string const& error) -> CommEndpoint* {
                      inFlight = false;
                      CommEndpoint* coordinator = network.getCoordinatorEndpoint();
                      if (!connected) {
                          refused(error);
                          return nullptr;
                      }
                      // Another connection took the endpoint first, so none takes this one.
                      if (coordinator->getTcpSocket()) return nullptr;
                      // The back-off starts again only with the welcome: a
                      // coordinator may still refuse the login on this link.
                      attachedOn = connected;
                      coordinator->setTcpSocket(std::move(connected));
                      return coordinator;
                  });
}

void CoordinatorLink::refused(std::string const& reason) {
    // Refused logins share the connect back-off, so repeated refusals space attempts out just as
    // unreachable connects do.
    retry.failed(lastCheck);
    RateLimitedLog(LogType::Error, "Login at the coordinator at %s:%s failed (%s), next try in %lld ms\n",
                   host.c_str(), port.c_str(), reason.c_str(), static_cast<long long>(retry.nextTry() - lastCheck));
}

void CoordinatorLink::welcomed() {
    // Records the current socket, tying the welcome to that connection; after a reconnect the
    // pointer differs and loggedIn stays false until a new welcome.
    welcomedOn = network.getCoordinatorEndpoint()->getTcpSocket();
    if (welcomedOn) retry.succeeded();
}

bool CoordinatorLink::loggedIn() const {
    TcpSocketPtr const& current = network.getCoordinatorEndpoint()->getTcpSocket();
    // A pointer comparison: true only while the endpoint still holds the very connection the last
    // welcome came on.
    return current && current == welcomedOn;
}
