#pragma once

#include "TSdkObject.h"

namespace zlmapi {

// Arguments of events that carry nothing but their raiser.
class TSdkSimpleEventArgs
{
public:
    TSdkObject* sender = nullptr;
};

} // namespace zlmapi
