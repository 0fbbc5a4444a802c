/*
 * Hands the whole run to TUpgradeCommand::main and returns its exit code.
 */
#include "TUpgradeCommand.h"

int main(int argc, char* argv[])
{
    return TUpgradeCommand::main(argc, argv);
}
