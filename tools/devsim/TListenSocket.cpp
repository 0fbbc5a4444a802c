/*
 * Opens non-blocking, close-on-exec IPv4 TCP listening sockets and, in serveReads, hands one to a
 * libevent HTTP server that admits only GET and HEAD. Each failure returns -1 or null with a
 * message naming the address, the port and the system's reason.
 */
#include "TListenSocket.h"

#include <event2/http.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int TListenSocket::open(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text passes this check; host names fail here, before any socket exists.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    // A device coming back from a flash binds again while its old connections are in TIME_WAIT.
    int on = 1;
    // The result is not checked; a later bind failure is what gets reported.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // For port 0 the kernel chooses a free port, and reading it back is how the caller learns
    // which one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort = ntohs(bound.sin_port);
    return fd;
}

evhttp* TListenSocket::serveReads(event_base* ABase, const std::string& address, uint16_t port, uint16_t& boundPort,
                                  void (*AHandler)(evhttp_request*, void*), void* AArg, const std::string& AWhat,
                                  std::string& error)
{
    const int fd = open(address, port, boundPort, error);
    if (fd < 0)
        return nullptr;
    evhttp* http = evhttp_new(ABase);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
    evhttp_set_gencb(http, AHandler, AArg);
    // On failure the socket and the server are both released here, and the message uses the port
    // that was actually bound.
    if (!evhttp_accept_socket_with_handle(http, fd)) {
        close(fd);
        evhttp_free(http);
        error = "cannot serve " + AWhat + " on " + address + ":" + std::to_string(boundPort);
        return nullptr;
    }
    return http;
}
