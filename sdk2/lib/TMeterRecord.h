#pragma once

#include <string>

namespace zlmapi {

// A meter of the device; its values are entries that point back to it.
class TMeterRecord
{
public:
    explicit TMeterRecord(int AId = 0);

    std::string Name;
    std::string SecondaryAddress;
    int Id;
};

} // namespace zlmapi
