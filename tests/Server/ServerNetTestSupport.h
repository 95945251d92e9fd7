#pragma once
// A game server's network side in the test process: the real facade built
// from the server's own parts (acceptor, dispatcher, watcher manager) on a
// free port, its region handler with this server (1) in the pool, an I/O
// thread, and a coordinator peer on a real loopback connection. Peers talk to
// it through real sockets; the test pumps the server's dispatch on its own
// thread, as the tick does.
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/IoThread.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerNetwork.h"
#include "Server/Network/ServerPacketReceiver.h"
#include "tests/Support/CaptureStdout.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/ScriptedPeer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace servernet {

using boost::asio::ip::tcp;
using Clock = testsupport::PeerClock;
constexpr std::chrono::milliseconds Deadline{5000};
using testsupport::as;
using testsupport::loopback;
using testsupport::WireLink;

class ServerNet : public ::testing::Test {
protected:
    static constexpr unsigned int OwnId = 1;

    void SetUp() override {
        quietly([] { SceneGraph::getInstance()->reset(); });
        SceneObjectFactory::getInstance()->init(OwnId);
        RegionHandler::setProgramHandler(&regions);
        General::getInstance()->overloadedCPUBorder = 90;
        ResourceMonitor::getInstance()->SetCPUusageCache(0);
        coordinatorListener.open(tcp::v4());
        coordinatorListener.bind(tcp::endpoint(loopback(), testsupport::freePort()));
        coordinatorListener.listen();
        quietly([&] {
            regions.myself = regions.AddServerToPool(OwnId);
            network.setNodeId(OwnId);
            ServerNetwork::init(network, static_cast<short>(testsupport::freePort()), &io, regions,
                                *SceneGraph::getInstance());
        });
        ioThread = std::make_unique<IoThread>(io);
        quietly([&] {
            ASSERT_TRUE(network.connectToCoordinator(
                "127.0.0.1", std::to_string(coordinatorListener.local_endpoint().port()), &io));
        });
        if (HasFatalFailure()) return;  // no connection to accept
        auto accepted = testsupport::acceptWithin(coordinatorListener, peerIo);
        ASSERT_TRUE(accepted);
        coordinator = std::make_unique<WireLink>(accepted);
    }

    void TearDown() override {
        ioThread.reset();
        quietly([] { SceneGraph::getInstance()->reset(); });
        ResourceMonitor::getInstance()->SetCPUusageCache(0);
        General::getInstance()->overloadedCPUBorder = 90;
    }

    template <class F>
    static std::string quietly(F&& f) {
        return TestSupport::captureStdout(std::forward<F>(f));
    }

    uint16_t serverPort() {
        return static_cast<ServerPacketReceiver*>(network.getReceiver())->listeningPort();
    }
    /// A new connection to the server's game port.
    std::unique_ptr<WireLink> connectPeer() {
        auto socket = std::make_shared<tcp::socket>(peerIo);
        socket->connect(tcp::endpoint(loopback(), serverPort()));
        return std::make_unique<WireLink>(socket);
    }

    /// One tick's dispatch and flush, repeated until `done` holds for the
    /// output so far or the deadline passes. Returns the output.
    std::string pumpUntil(std::function<bool(std::string const&)> const& done) {
        std::string out;
        const auto deadline = Clock::now() + Deadline;
        do {
            out += quietly([&] {
                network.dispatchReceivedMessages();
                network.getSender()->sendMessages();
            });
            if (done(out)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (Clock::now() < deadline);
        return out;
    }
    std::string pumpUntilLine(std::string const& text) {
        return pumpUntil([&](std::string const& out) { return out.find(text) != std::string::npos; });
    }

    ServerMessageDispatcher& dispatcher() { return static_cast<ServerMessageDispatcher&>(*network.getDispatcher()); }
    WatcherManager& watchers() { return static_cast<WatcherManager&>(*network.getWatcherManager()); }
    std::vector<Player*> players() {
        std::vector<Player*> out;
        if (auto* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
            for (Transform* t : *list) out.push_back(dynamic_cast<Player*>(t));
        return out;
    }

    boost::asio::io_context io;      // first: outlives every socket of the server
    boost::asio::io_context peerIo;  // the test peers' sockets (blocking use only)
    ServerRegionHandler regions;
    Network network;
    std::unique_ptr<IoThread> ioThread;  // stopped before the facade goes
    tcp::acceptor coordinatorListener{peerIo};
    std::unique_ptr<WireLink> coordinator;
};

inline void setPosition(Veltra::Position* p, float x, float y, float z) {
    ProtobufConversion::toPosition(Vector3(x, y, z), p);
}

}  // namespace servernet
