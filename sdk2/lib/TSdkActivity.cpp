#include "TSdkActivity.h"

#include <event2/event.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zlmapi {

namespace {

std::atomic<long> workCount{0};
std::atomic<unsigned long> progressCount{0};
std::mutex hookMutex;
std::shared_ptr<const std::function<void()>> wakeHook;

} // namespace

bool TSdkActivity::InFlight()
{
    return workCount.load() > 0;
}

long TSdkActivity::Count()
{
    return workCount.load();
}

void TSdkActivity::SetWakeHook(std::function<void()> AHook)
{
    auto hook = AHook ? std::make_shared<const std::function<void()>>(std::move(AHook)) : nullptr;
    std::lock_guard<std::mutex> lock(hookMutex);
    wakeHook = std::move(hook);
}

int TSdkActivity::RunPass(event_base* ABase, std::chrono::microseconds ABudget)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + ABudget;
    int iterations = 0;
    for (;;) {
        const unsigned long before = progressCount.load(std::memory_order_relaxed);
        event_base_loop(ABase, EVLOOP_NONBLOCK | EVLOOP_ONCE);
        ++iterations;
        // An iteration that only found the dispatcher with nothing to start ends the pass, so
        // waiting for devices never spins the calling thread.
        if (progressCount.load(std::memory_order_relaxed) == before || Clock::now() >= deadline)
            return iterations;
    }
}

void TSdkActivity::Begin()
{
    workCount.fetch_add(1);
    progressCount.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = wakeHook;
    }
    // Called outside the lock so that the hook may be replaced from within it.
    if (hook)
        (*hook)();
}

void TSdkActivity::End()
{
    workCount.fetch_sub(1);
    progressCount.fetch_add(1, std::memory_order_relaxed);
}

void TSdkActivity::Progress()
{
    progressCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace zlmapi
