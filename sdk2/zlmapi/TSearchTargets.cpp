/*
 * Turns a description of where searches go into UDP destinations. Parse reads a comma-separated
 * "host[:port]" list, Broadcasts collects the IPv4 broadcast address of each suitable interface,
 * Resolve turns either kind of Target into a sockaddr_in, and ToString turns an address back into
 * dotted text. Parse and Broadcasts both drop repeated host and port pairs and keep the order in
 * which they were first seen. No state is kept between calls.
 */
#include "TSearchTargets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace zlmapi {

namespace {

// Only spaces and tabs are stripped; an item of nothing but blanks comes back empty, and Parse
// then skips it.
std::string trimmed(const std::string& AText)
{
    const auto first = AText.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = AText.find_last_not_of(" \t");
    return AText.substr(first, last - first + 1);
}

std::optional<uint16_t> parsePort(const std::string& AText)
{
    // Allowing at most five digits keeps stol from overflowing; the range check below then rejects
    // "0" and "70000".
    if (AText.empty() || AText.size() > 5 || !std::all_of(AText.begin(), AText.end(), ::isdigit))
        return std::nullopt;
    const long port = std::stol(AText);
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

} // namespace

std::optional<std::vector<TSearchTargets::Target>> TSearchTargets::Parse(const std::string& AList,
                                                                         uint16_t ADefaultPort)
{
    std::vector<Target> targets;
    size_t start = 0;
    // The "<=" gives one more pass after the last comma so the final item is read. For "a,b" (size
    // 3), the first pass reads "a" and sets start to 2, the second reads "b" and sets it to 4, and
    // the loop ends. An empty list makes one pass over an empty item.
    while (start <= AList.size()) {
        const size_t comma = std::min(AList.find(',', start), AList.size());
        const std::string item = trimmed(AList.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        Target target{item, ADefaultPort};
        // The last colon splits host from port: "pc:80" becomes host "pc" and port 80. With "pc:",
        // the port text is empty and the whole list is refused. With "a:1:2", the host would be
        // "a:1", which the check below rejects.
        const size_t colon = item.rfind(':');
        if (colon != std::string::npos) {
            const auto port = parsePort(item.substr(colon + 1));
            if (!port)
                return std::nullopt;
            target = {item.substr(0, colon), *port};
        }
        // Rejects an empty host, such as from ":9999", and a host with inner blanks, such as "a
        // b".
        if (target.host.empty() || target.host.find_first_of(" \t:") != std::string::npos)
            return std::nullopt;
        if (std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
    }
    return targets;
}

std::vector<TSearchTargets::Target> TSearchTargets::Broadcasts(uint16_t APort)
{
    std::vector<Target> targets;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the result is an empty list rather than an error.
    if (getifaddrs(&list) != 0)
        return targets;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        const unsigned flags = ifa->ifa_flags;
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(flags & IFF_UP) || !(flags & IFF_BROADCAST) ||
            (flags & IFF_LOOPBACK) || !ifa->ifa_broadaddr)
            continue;
        // The cast relies on the AF_INET check on ifa_addr above.
        Target target{ToString(*reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr)), APort};
        if (std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
    }
    freeifaddrs(list);
    return targets;
}

std::optional<sockaddr_in> TSearchTargets::Resolve(const Target& ATarget)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ATarget.port);
    // Dotted text is used as is without calling the resolver, because inet_pton returns 1 only for
    // a valid dotted IPv4 address.
    if (inet_pton(AF_INET, ATarget.host.c_str(), &address.sin_addr) == 1)
        return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Only the first result is used, and its port is ignored: the port set above from the target
    // stays.
    if (getaddrinfo(ATarget.host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

std::string TSearchTargets::ToString(const sockaddr_in& AAddress)
{
    // The buffer is zero-filled, so if inet_ntop fails the result is an empty string.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &AAddress.sin_addr, text, sizeof text);
    return text;
}

} // namespace zlmapi
