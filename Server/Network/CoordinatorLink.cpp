#include "Server/Network/CoordinatorLink.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"

CoordinatorLink::CoordinatorLink(Network& network_, std::string host_, std::string port_, uint32_t serverId_)
    : network(network_), host(std::move(host_)), port(std::move(port_)), serverId(serverId_) {}

void CoordinatorLink::check(int64_t nowMs) {
    lastCheck = nowMs;
    if (inFlight || network.getCoordinatorEndpoint()->getTcpSocket() || !retry.mayTry(nowMs)) return;
    inFlight = true;
    network.connectAsync(host, port, [this](TcpSocketPtr socket, std::string const& error) {
        ended(std::move(socket), error);
    });
}

void CoordinatorLink::ended(TcpSocketPtr socket, std::string const& error) {
    inFlight = false;
    CommEndpoint* coordinator = network.getCoordinatorEndpoint();
    if (!socket) {
        retry.failed(lastCheck);
        RateLimitedLog(LogType::Error, "Could not reach the coordinator at %s:%s (%s), next try in %lld ms\n",
                       host.c_str(), port.c_str(), error.c_str(),
                       static_cast<long long>(retry.nextTry() - lastCheck));
        return;
    }
    if (coordinator->getTcpSocket()) {
        closeTcpSocket(socket);
        return;
    }
    retry.succeeded();
    network.adoptConnection(coordinator, std::move(socket));
    DebugLog(LogType::Info, "Connected to the coordinator at %s:%s again, logging in\n", host.c_str(), port.c_str());
    if (Sender* sender = network.getSender()) sender->sendServerLogin(serverId, coordinator);
}
