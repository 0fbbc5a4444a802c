#pragma once

#include "TSdkObject.h"

#include <cstdint>
#include <string>

namespace zlmapi {

// Arguments of the error events shared by the SDK classes.
class TSdkErrorEventArgs
{
public:
    TSdkObject* sender = nullptr;
    int32_t kind = 0;
    int32_t code = 0;
    int32_t subCode = 0;
    std::string message; // shown to the user as "Failed - %s"
    std::string detail;
    int32_t extra = 0;
};

} // namespace zlmapi
