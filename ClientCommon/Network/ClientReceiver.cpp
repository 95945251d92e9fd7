#include "ClientCommon/Network/ClientReceiver.h"

#include "Common/Debug/Debug.h"

#include <boost/asio/post.hpp>

ClientReceiver::ClientReceiver(boost::asio::io_context* io, boost::asio::ip::udp::socket* udpSocket,
                               std::chrono::milliseconds limit_, SilenceHandler onSilence_,
                               size_t udpQueueCapacity)
    : AbstractPacketReceiver(io, udpSocket, DatagramHead::None, udpQueueCapacity),
      timer(*io),
      limit(limit_),
      onSilence(std::move(onSilence_)) {
    // The timer belongs to the I/O thread like every other wait; arm it there.
    boost::asio::post(*io, [this] {
        lastDatagram = std::chrono::steady_clock::now();
        armUntil(lastDatagram + limit);
    });
}

void ClientReceiver::armUntil(std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([this](boost::system::error_code const& error) { udpTimeout(error); });
}

void ClientReceiver::resetTimer() {
    if (expired) {
        // The silence was already reported; the client is on its way out.
        DebugPrint("Timer already expired\n");
        return;
    }
    lastDatagram = std::chrono::steady_clock::now();
}

void ClientReceiver::stopTimer() {
    stopped = true;
    timer.cancel();
}

void ClientReceiver::udpTimeout(boost::system::error_code const& error) {
    if (error == boost::asio::error::operation_aborted || stopped) return;
    const auto deadline = lastDatagram + limit;
    if (!error && std::chrono::steady_clock::now() < deadline) {
        // A datagram came while we waited: wait for the rest of its limit.
        armUntil(deadline);
        return;
    }
    expired = true;
    const auto seconds = static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    DebugPrint("No UDP packet received in %u seconds - exiting with error %s\n", seconds, error.message().c_str());
    if (onSilence) onSilence(seconds, error.message());
}

void ClientReceiver::handleUDPReceive(boost::system::error_code const& error, char const* buffer, size_t bytes) {
    if (!error) resetTimer();
    AbstractPacketReceiver::handleUDPReceive(error, buffer, bytes);
}
