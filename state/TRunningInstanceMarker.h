#pragma once

#include <QString>

// Tells installers that the program runs: a marker file held with a shared lock for
// the life of the process. Further copies take their own shared lock and run normally;
// an installer probes with a non-blocking exclusive lock. The kernel drops the lock at exit.
class TRunningInstanceMarker
{
public:
    // Takes the marker once per process; failures are ignored, the program runs without it.
    static bool acquire();
    static QString markerPath();

private:
    static int s_fd;
};
