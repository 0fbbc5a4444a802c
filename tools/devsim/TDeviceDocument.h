#pragma once

#include <string>

class TDeviceProfile;

// The documents a device serves: values.xml (identity, sensors, inputs, outputs, meters) and
// setup.xml (identity and settings). Each family writes them in its own way, as real devices do.
class TDeviceDocument
{
public:
    enum class Kind { Values, Setup };

    std::string name;
    std::string version;
    long long uptime = 0;
    bool withModel = true;
    bool malformed = false;

    std::string build(Kind kind, const TDeviceProfile& profile) const;

    static std::string escape(const std::string& text);
};
