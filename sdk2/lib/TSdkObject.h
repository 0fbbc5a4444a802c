#pragma once

namespace zlmapi {

// Base of the SDK classes that raise events. The instance is the application object that
// owns the SDK object; it is kept only so that the SDK class can be told apart per owner.
class TSdkObject
{
public:
    explicit TSdkObject(void* AInstance) : instance(AInstance) {}

    void* instance;
};

} // namespace zlmapi
