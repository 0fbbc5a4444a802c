#pragma once

// Shared helpers of the network tests: one event loop per test process, driven on the
// test's thread the way the application's pump drives it on the GUI thread.

#include "TIoXml2.h"

#include <event2/event.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zlmtest {

inline event_base* LoopBase()
{
    static event_base* base = [] {
        event_base* b = event_base_new();
        zlmapi::TIoXml2::Init(b, nullptr);
        return b;
    }();
    return base;
}

// Runs non-blocking passes (1 ms apart, like the pump) until ADone holds or ALimit passes.
inline bool RunLoopUntil(const std::function<bool()>& ADone,
                         std::chrono::milliseconds ALimit = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + ALimit;
    while (!ADone()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        event_base_loop(LoopBase(), EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

inline void RunLoopFor(std::chrono::milliseconds ADuration)
{
    RunLoopUntil([] { return false; }, ADuration);
}

} // namespace zlmtest
