#pragma once

#include "TEventCustom.h"

namespace zlmapi {

// Binds one member function of an application object to an SDK event. The owner is not owned.
template<class Owner, class Args>
class EventHandler : public TEventCustom
{
public:
    using Method = void (Owner::*)(Args*);

    EventHandler(Owner* AOwner, Method AMethod) : owner(AOwner), method(AMethod) {}

    void Invoke(void* args) override { (owner->*method)(static_cast<Args*>(args)); }

    Owner* owner;
    Method method;
};

} // namespace zlmapi
