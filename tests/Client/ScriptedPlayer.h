#pragma once
// A player's client played by the test over real sockets against a real game
// server: it logs in, sends its controls as ClientUpdate datagrams and reads
// the ObjectUpdates the server sends it about any object.
#include "Common/Network/LoginTypes.h"
#include "Common/Math/Vector3.h"
#include "tests/Support/ScriptedPeer.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

namespace clienttest {

struct ScriptedPlayer {
    static constexpr std::chrono::seconds Deadline{30};

    ScriptedPlayer(boost::asio::io_context& io, uint16_t port) : serverPort(port), udp(io) {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
        socket->connect(boost::asio::ip::tcp::endpoint(testsupport::loopback(), port));
        tcp = std::make_unique<testsupport::WireLink>(socket);
        udp.open(boost::asio::ip::udp::v4());
        udp.bind(boost::asio::ip::udp::endpoint(testsupport::loopback(), 0));
    }

    /// Logs in as a new player; false without a welcome.
    bool logIn() {
        Veltra::Login login;
        login.set_logintype(LoginType::NewUser);
        login.set_name("scripted");
        tcp->send(login);
        auto welcome = tcp->next(MessageTypes::Welcome, Deadline);
        if (!welcome) return false;
        id = testsupport::as<Veltra::Welcome>(welcome).id();
        qport = testsupport::as<Veltra::Welcome>(welcome).qport();
        steer(0);
        return true;
    }

    /// One ClientUpdate with the ship facing its start orientation.
    void steer(uint32_t bits) {
        Veltra::ClientUpdate input;
        input.mutable_orientation()->set_w(1.0f);
        input.mutable_orientation()->set_x(0.0f);
        input.mutable_orientation()->set_y(0.0f);
        input.mutable_orientation()->set_z(0.0f);
        input.set_boosterson(bits);
        const std::string datagram =
            MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(input);
        udp.send_to(boost::asio::buffer(datagram), boost::asio::ip::udp::endpoint(testsupport::loopback(), serverPort));
    }

    /// The first ObjectUpdate of `objectId` that satisfies `wanted`, sending
    /// the controls `bits` every 50 ms meanwhile (which also keeps this
    /// player alive on the server); nullopt if none came in time.
    std::optional<Veltra::ObjectUpdate> waitForUpdate(unsigned long long objectId,
                                                      std::function<bool(Veltra::ObjectUpdate const&)> const& wanted,
                                                      uint32_t bits, std::chrono::milliseconds timeout = Deadline) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto nextSteer = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= nextSteer) {
                steer(bits);
                nextSteer += std::chrono::milliseconds(50);
            }
            pollfd p{udp.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::vector<char> chunk(65536);
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code error;
            const size_t n = udp.receive_from(boost::asio::buffer(chunk), from, 0, error);
            if (error) continue;
            std::string leftovers;
            for (auto& e : MessageSerializer::deserializeMessageArray(chunk.data(), n, &leftovers)) {
                if (e->messageType != MessageTypes::ObjectUpdate) continue;
                const auto& update = static_cast<Veltra::ObjectUpdate const&>(*e->message);
                if (update.id() == objectId && wanted(update)) return update;
            }
        }
        return std::nullopt;
    }

    /// The position in the first ObjectUpdate of `objectId` that satisfies
    /// `wanted` (see waitForUpdate).
    std::optional<Vector3> waitForPosition(unsigned long long objectId, std::function<bool(Vector3 const&)> const& wanted,
                                           uint32_t bits, std::chrono::milliseconds timeout = Deadline) {
        auto update = waitForUpdate(
            objectId,
            [&](Veltra::ObjectUpdate const& u) {
                return u.has_position() && wanted(Vector3(u.position().x(), u.position().y(), u.position().z()));
            },
            bits, timeout);
        if (!update) return std::nullopt;
        return Vector3(update->position().x(), update->position().y(), update->position().z());
    }

    /// The x of the first own-ship ObjectUpdate whose x satisfies `wanted`.
    std::optional<float> waitForX(std::function<bool(float)> const& wanted, uint32_t bits) {
        auto position = waitForPosition(id, [&](Vector3 const& p) { return wanted(p.x); }, bits);
        if (!position) return std::nullopt;
        return position->x;
    }

    uint16_t serverPort;
    std::unique_ptr<testsupport::WireLink> tcp;
    boost::asio::ip::udp::socket udp;
    unsigned long long id = 0;
    uint32_t qport = 0;
};

}  // namespace clienttest
