#pragma once
// A port on 127.0.0.1 whose connects hang, for tests of connects with a
// deadline: a listener that never accepts, with its accept queue filled.
#include "tests/Support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

/// `hangs` tells whether the kernel really leaves a connect unanswered.
class BlackHole {
public:
    BlackHole() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(freePort()));
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0)
            return;
        port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) fillers.push_back(startConnect());
        // A probe that is still not connected after half a second shows the hole.
        const int probe = startConnect();
        pollfd p{probe, POLLOUT, 0};
        hangs = ::poll(&p, 1, 500) == 0;
        fillers.push_back(probe);
    }
    ~BlackHole() {
        for (int fd : fillers) ::close(fd);
        ::close(listener);
    }
    int port = 0;
    bool hangs = false;

private:
    int startConnect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    int listener = -1;
    std::vector<int> fillers;
};

}  // namespace testsupport
