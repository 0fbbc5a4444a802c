#pragma once

#include <chrono>
#include <functional>

struct event_base;

namespace zlmapi {

// Counts the network work the SDK has in flight: queued requests, live sessions and
// undelivered messages. An application pump uses it to sleep while the SDK is idle
// instead of waking the GUI thread every millisecond.
//
// Pump pattern (the hook may run on any thread, even between InFlight() and the wait):
//
//   TSdkActivity::SetWakeHook([&] { std::lock_guard l(m); woken = true; cv.notify_one(); });
//   for (;;) {
//       on the GUI thread: TSdkActivity::RunPass(base);
//       if (TSdkActivity::InFlight()) { sleep 1 ms; continue; }
//       std::unique_lock l(m);
//       cv.wait(l, [&] { return woken || stopping; });   // InFlight() may have turned true meanwhile:
//       woken = false;                                   // the hook has set woken in that case
//   }
//
// Clear the hook (SetWakeHook({})) before the object it refers to goes away.
//
// Run each pass with RunPass(): it iterates the loop without blocking while the iterations
// move work forward, for at most a short budget. With EVLOOP_NONBLOCK alone libevent keeps
// iterating while any event is active (the 200 us dispatcher is due again and again), so a
// steady stream of network work could hold the calling thread; a single EVLOOP_ONCE
// iteration per pass, on the other hand, lets each step of a transfer (start, connect,
// request, reply, delivery) wait for the next pass. Messages of the SDK (its events) are
// delivered inside those passes; the application needs nothing else for them.
class TSdkActivity
{
public:
    // Thread-safe. True while any request, session or message is outstanding.
    static bool InFlight();
    static long Count();

    // Called from any thread whenever new work enters the SDK (a read is queued, a session
    // or a message is created). Keep it short and non-blocking; it must not call into the SDK.
    static void SetWakeHook(std::function<void()> AHook);

    // One pump pass on the calling thread: non-blocking loop iterations until one of them
    // moves nothing forward or ABudget has passed. Returns the number of iterations.
    static int RunPass(event_base* ABase, std::chrono::microseconds ABudget = DefaultPassBudget);
    static constexpr std::chrono::microseconds DefaultPassBudget{1000};

    // Used by the SDK itself: every Begin() is matched by one End(); Progress() marks a
    // callback that moved a transfer forward (both count as progress for RunPass()).
    static void Begin();
    static void End();
    static void Progress();
};

} // namespace zlmapi
