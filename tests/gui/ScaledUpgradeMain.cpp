#include "TTimeScale.h"
#include "TUpgradeCommand.h"

#include <cstdlib>

// zlm-upgrade with the program's waits shortened by ZLM_TEST_TIME_DIVISOR, as the window tests
// shorten them; the command itself never reads that variable.
int main(int argc, char* argv[])
{
    if (const char* divisor = std::getenv("ZLM_TEST_TIME_DIVISOR"))
        TTimeScale::setDivisor(std::atoi(divisor));
    return TUpgradeCommand::main(argc, argv);
}
