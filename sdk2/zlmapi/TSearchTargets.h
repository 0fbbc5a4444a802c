#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlmapi {

// Where a search is sent: a list "host[:port],..." or the broadcast address of every IPv4
// interface that is up and can broadcast.
class TSearchTargets
{
public:
    struct Target
    {
        std::string host;
        uint16_t port = 0;
        bool operator==(const Target& AOther) const { return host == AOther.host && port == AOther.port; }
    };

    // Items are separated by commas; blanks around them and empty items are ignored. A port
    // must be 1..65535; without one, ADefaultPort is used. Nothing for a malformed list.
    static std::optional<std::vector<Target>> Parse(const std::string& AList, uint16_t ADefaultPort);

    // Broadcast addresses of the interfaces that are up and can broadcast (loopback cannot).
    static std::vector<Target> Broadcasts(uint16_t APort);

    // Dotted addresses directly, names through the resolver (blocking). Nothing when neither works.
    static std::optional<sockaddr_in> Resolve(const Target& ATarget);

    static std::string ToString(const sockaddr_in& AAddress);
};

} // namespace zlmapi
