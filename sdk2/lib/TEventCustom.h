#pragma once

namespace zlmapi {

// A handler installed in an event slot of an SDK object; the slot owns it.
class TEventCustom
{
public:
    // args points to the event's argument record, alive for the duration of the call.
    virtual void Invoke(void* args) = 0;
    virtual ~TEventCustom() = default;
};

} // namespace zlmapi
