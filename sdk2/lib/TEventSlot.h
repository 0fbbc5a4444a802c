#pragma once

#include "EventHandler.h"

#include <cstddef>
#include <memory>

namespace zlmapi {

// An owning event slot. Assigning a new handler destroys the one installed before; the
// slot destroys its handler with the SDK object. Only handlers for the slot's argument
// record type can be installed.
//
//   client.OnDone = new EventHandler<TDeviceItemCtx, TIoXml2::TDoneEventArgs>(this, &TDeviceItemCtx::OnDone);
template<class Args>
class TEventSlot
{
public:
    TEventSlot() = default;
    TEventSlot(const TEventSlot&) = delete;
    TEventSlot& operator=(const TEventSlot&) = delete;

    template<class Owner>
    TEventSlot& operator=(EventHandler<Owner, Args>* AHandler)
    {
        handler.reset(AHandler);
        return *this;
    }

    TEventSlot& operator=(std::nullptr_t)
    {
        handler.reset();
        return *this;
    }

    explicit operator bool() const { return handler != nullptr; }
    TEventCustom* Get() const { return handler.get(); }

    // Runs the handler to completion; an empty slot is not an error.
    void Raise(Args& AArgs) const
    {
        if (handler)
            handler->Invoke(&AArgs);
    }

private:
    std::unique_ptr<TEventCustom> handler;
};

} // namespace zlmapi
