#pragma once
#include "Common/Network/AbstractPacketReceiver.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

/// The client's receiver: datagrams carry no qport, and silence ends the
/// program. Every datagram from any server restarts the silence limit; when
/// it runs out, onSilence is called with the limit's text and the timer's
/// error (on the I/O thread).
///
/// A datagram only notes its arrival time: the one timer wakes when the limit
/// could first have run out and waits again for the rest when a datagram came
/// meanwhile, so a busy client pays no timer work per datagram.
class ClientReceiver : public AbstractPacketReceiver {
public:
    /// Called once the limit passed without a datagram: the limit in whole
    /// seconds and the error text of the expired wait.
    using SilenceHandler = std::function<void(unsigned int seconds, std::string const& error)>;

    /// Arms the timer on the I/O thread; reading starts with start().
    ClientReceiver(boost::asio::io_context* io, boost::asio::ip::udp::socket* udpSocket,
                   std::chrono::milliseconds limit, SilenceHandler onSilence,
                   size_t udpQueueCapacity = UdpQueueCapacity);

    /// Starts the limit again from now. I/O thread.
    void resetTimer();
    /// The client is going away: no silence is reported any more. I/O thread.
    void stopTimer();

protected:
    void handleUDPReceive(boost::system::error_code const& error, char const* buffer, size_t bytes) override;

private:
    void armUntil(std::chrono::steady_clock::time_point deadline);
    void udpTimeout(boost::system::error_code const& error);

    boost::asio::steady_timer timer;
    std::chrono::milliseconds limit;
    SilenceHandler onSilence;
    // I/O thread only.
    std::chrono::steady_clock::time_point lastDatagram;
    bool expired = false;
    bool stopped = false;
};
