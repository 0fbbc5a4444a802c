#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The firmware storage: one script per family naming its latest image, and the images.
class TStorageProfile
{
public:
    enum class Fault {
        None,
        InvalidScript, // the script does not carry a version and URL
        BrokenImage,   // the image stops half-way and the connection closes
        BomScript,     // the script starts with a UTF-8 byte-order mark
        StallImage,    // the image stops half-way and the connection stays open
    };

    bool enabled = false;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string defaultVersion = "2.0.0";
    std::map<std::string, std::string> versions; // family key -> latest version
    std::size_t imageSize = 256 * 1024;
    Fault fault = Fault::None;

    const std::string& versionOf(const std::string& familyKey) const
    {
        auto it = versions.find(familyKey);
        return it == versions.end() ? defaultVersion : it->second;
    }

    static const char* faultName(Fault fault);
    static bool faultByName(const std::string& name, Fault& fault);
};
