#pragma once

// The soft limit on open files that a desktop session hands a program (often 1024) is far
// below what a run over thousands of devices may need; the hard limit is ours to take.
class TOpenFileLimit
{
public:
    // Raises the soft limit to the hard one; returns the soft limit in force afterwards, or
    // -1 when it cannot be read.
    static long raiseToHard();
    static long current();
};
