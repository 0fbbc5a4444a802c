#include "TSdkActivity.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zlmapi {

namespace {

std::atomic<long> workCount{0};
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

void TSdkActivity::Begin()
{
    workCount.fetch_add(1);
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
}

} // namespace zlmapi
