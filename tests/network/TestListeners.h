#pragma once

// Loopback peers for the connect tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zlmtest {

inline int BoundSocket(int& APort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    APort = ntohs(address.sin_port);
    return fd;
}

// A port on which nothing listens: connects are refused at once.
inline int ClosedPort()
{
    int port = 0;
    close(BoundSocket(port));
    return port;
}

// A listener whose accept queue is full and never drained: the kernel drops further
// handshakes, so a connect to it neither succeeds nor fails until the client gives up.
class Blackhole
{
public:
    Blackhole()
    {
        listenFd = BoundSocket(port);
        listen(listenFd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 3; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(fd, F_SETFL, O_NONBLOCK);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ~Blackhole()
    {
        for (int fd : fillers)
            close(fd);
        close(listenFd);
    }

    int port = 0;

private:
    int listenFd = -1;
    std::vector<int> fillers;
};

} // namespace zlmtest
