/*
 * Reads and raises the process's open-file limits with getrlimit and setrlimit. When raising the
 * limit fails, no error is reported and the unchanged soft limit is returned instead.
 */
#include "TOpenFileLimit.h"

#include <sys/resource.h>

long TOpenFileLimit::raiseToHard()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return long(limit.rlim_cur);
}

long TOpenFileLimit::current()
{
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? long(limit.rlim_cur) : -1;
}
