#pragma once

#include <functional>

namespace zlmapi {

// Counts the network work the SDK has in flight: queued requests, live sessions and
// undelivered messages. An application pump uses it to sleep while the SDK is idle
// instead of waking the GUI thread every millisecond.
//
// Pump pattern (the hook may run on any thread, even between InFlight() and the wait):
//
//   TSdkActivity::SetWakeHook([&] { std::lock_guard l(m); woken = true; cv.notify_one(); });
//   for (;;) {
//       runOneNonBlockingPassOnGuiThread();
//       if (TSdkActivity::InFlight()) { sleep 1 ms; continue; }
//       std::unique_lock l(m);
//       cv.wait(l, [&] { return woken || stopping; });   // InFlight() may have turned true meanwhile:
//       woken = false;                                   // the hook has set woken in that case
//   }
//
// Clear the hook (SetWakeHook({})) before the object it refers to goes away.
//
// Run each pass as event_base_loop(base, EVLOOP_NONBLOCK | EVLOOP_ONCE): with EVLOOP_NONBLOCK
// alone libevent keeps iterating while any event is active, so a steady stream of network
// work (a batch of reads, a client retrying without limit) can hold the calling thread in
// one pass. Messages of the SDK (its events) are delivered inside those passes; the
// application needs nothing else for them.
class TSdkActivity
{
public:
    // Thread-safe. True while any request, session or message is outstanding.
    static bool InFlight();
    static long Count();

    // Called from any thread whenever new work enters the SDK (a read is queued, a session
    // or a message is created). Keep it short and non-blocking; it must not call into the SDK.
    static void SetWakeHook(std::function<void()> AHook);

    // Used by the SDK itself: every Begin() is matched by one End().
    static void Begin();
    static void End();
};

} // namespace zlmapi
