#pragma once

// Leaves the process exactly one free file descriptor while it lives: enough for the device
// library's wake-up channel when a search starts, not for the socket its thread opens next.

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace zlmtest {

class TOneFreeDescriptor
{
public:
    TOneFreeDescriptor()
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        const int lowest = dup(0);
        if (lowest < 0)
            return;
        close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest + 32);
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0)
            return;
        for (int fd = dup(0); fd >= 0; fd = dup(0))
            held.push_back(fd);
        if (held.empty())
            return;
        close(held.back());
        held.pop_back();
        ready = true;
    }

    ~TOneFreeDescriptor() { Release(); }

    void Release()
    {
        for (int fd : held)
            close(fd);
        held.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }

    bool ready = false;

private:
    rlimit saved{};
    std::vector<int> held;
};

} // namespace zlmtest
