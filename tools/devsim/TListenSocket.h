#pragma once

#include <cstdint>
#include <string>

// Opens listening TCP sockets with exact error texts, so a failed bind names its cause.
class TListenSocket
{
public:
    // Returns the non-blocking socket, or -1 with error set. boundPort receives the port the
    // system gave (the asked one, or a free one for port 0).
    static int open(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);
};
