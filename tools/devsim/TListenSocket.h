#pragma once

#include <cstdint>
#include <string>

struct evhttp;
struct evhttp_request;
struct event_base;

// Opens listening TCP sockets with exact error texts, so a failed bind names its cause.
class TListenSocket
{
public:
    // Returns the non-blocking socket, or -1 with error set. boundPort receives the port the
    // system gave (the asked one, or a free one for port 0).
    static int open(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);

    // A GET/HEAD-only web server on such a socket, every request to AHandler; null with
    // error set (naming AWhat) when it cannot be started.
    static evhttp* serveReads(event_base* ABase, const std::string& address, uint16_t port, uint16_t& boundPort,
                              void (*AHandler)(evhttp_request*, void*), void* AArg, const std::string& AWhat,
                              std::string& error);
};
