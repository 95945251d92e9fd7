#include "ClientCommon/Network/ClientReceiver.h"

#include "Common/Debug/Debug.h"

#include <boost/asio/post.hpp>

ClientReceiver::ClientReceiver(boost::asio::io_context* io, boost::asio::ip::udp::socket* udpSocket,
                               std::chrono::milliseconds limit_, SilenceHandler onSilence_)
    : AbstractPacketReceiver(io, udpSocket, DatagramHead::None),
      timer(*io),
      limit(limit_),
      onSilence(std::move(onSilence_)) {
    // The timer belongs to the I/O thread like every other wait; arm it there.
    boost::asio::post(*io, [this] {
        timer.expires_after(limit);
        timer.async_wait([this](boost::system::error_code const& error) { udpTimeout(error); });
        resetTimer();
    });
}

void ClientReceiver::resetTimer() {
    if (timer.expires_after(limit) > 0) {
        timer.async_wait([this](boost::system::error_code const& error) { udpTimeout(error); });
    } else {
        // The expiry is already on its way to udpTimeout.
        DebugPrint("Timer already expired\n");
    }
}

void ClientReceiver::udpTimeout(boost::system::error_code const& error) {
    if (error == boost::asio::error::operation_aborted) return;
    const auto seconds = static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    DebugPrint("No UDP packet received in %u seconds - exiting with error %s\n", seconds, error.message().c_str());
    if (onSilence) onSilence(seconds, error.message());
}

void ClientReceiver::handleUDPReceive(boost::system::error_code const& error, char const* buffer, size_t bytes) {
    if (!error) resetTimer();
    AbstractPacketReceiver::handleUDPReceive(error, buffer, bytes);
}
