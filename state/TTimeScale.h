#pragma once

// The program's fixed waits (1 s to the first read, 10 s between passes, 2 s and 18 s
// around a flash, the 30 s upload watchdog) go through here. Tests shorten them by a
// divisor; the program never changes it.
class TTimeScale
{
public:
    static int ms(int AMilliseconds) { return AMilliseconds / s_divisor; }
    static void setDivisor(int ADivisor) { s_divisor = ADivisor > 0 ? ADivisor : 1; }
    static int divisor() { return s_divisor; }

private:
    static inline int s_divisor = 1;
};
