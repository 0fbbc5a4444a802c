#pragma once

// Uploads whose body is arriving, over every device of the simulator, and the most there have
// been at once: tests of concurrency limits read them from the control endpoint.
struct TUploadGauge
{
    long long inFlight = 0;
    long long peak = 0;

    void begin()
    {
        if (++inFlight > peak)
            peak = inFlight;
    }
    void end() { --inFlight; }
};
