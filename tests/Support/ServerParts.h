#pragma once
// A game server's parts of the network facade over any region handler, for
// tests and benchmarks that build a facade without the server program: a
// server's dispatcher, a receiver of qport-headed datagrams and the real
// watcher manager.
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Region/RegionHandler.h"
#include "Server/Network/ServerNetwork.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

namespace testsupport {

class ServerParts : public NetworkProgram {
public:
    /// `handler_` (not owned) outlives the facade built from these parts.
    explicit ServerParts(RegionHandler* handler_)
        : NetworkProgram(ServerNetworkProgram::serverConduct()), handler(handler_) {}
    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override {
        return std::make_unique<MessageDispatcher>(network, io);
    }
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network&, boost::asio::io_context* io,
                                                         boost::asio::ip::udp::socket* socket, short) override {
        return std::make_unique<AbstractPacketReceiver>(io, socket, AbstractPacketReceiver::DatagramHead::Qport);
    }
    std::unique_ptr<WatcherRegistry> makeWatcherManager(Network& network) override {
        return std::make_unique<WatcherManager>(network);
    }
    RegionHandler* regionHandler() override { return handler; }
    RegionHandler* handler;
};

}  // namespace testsupport
