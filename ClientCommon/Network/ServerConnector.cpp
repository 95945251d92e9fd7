/*
 * Passes the facade's connect outcome on as a socket with its server's address, or as no socket
 * with a reason.
 */
#include "ClientCommon/Network/ServerConnector.h"

#include "Common/Network/Network.h"

#include <utility>

void FacadeConnector::connect(std::string const& host, std::string const& port, Done done) {
    network.connectAsync(host, port, [done = std::move(done)](TcpSocketPtr socket, std::string const& error) {
        boost::asio::ip::tcp::endpoint server;
        std::string reason = error;
        if (socket) {
            boost::system::error_code failed;
            server = remoteEndpointOf(socket, failed);
            // A socket whose peer address cannot be read is handed back as a failure, with that
            // error as the reason.
            if (failed) {
                reason = failed.message();
                socket.reset();
            }
        }
        done(std::move(socket), server, reason);
    });
}
