// zlm-devinfo: shows what the SDK reads from a device document, for technicians.

#include "ReadCommand.h"
#include "SearchCommand.h"

#include <iostream>
#include <string>

namespace {

// Codes 0 to 2 match the read command's; 3 comes only from RunRead.
enum TExitCode {
    ExitDevice = 0,
    ExitNotDevice = 1,
    ExitUsage = 2,
};

// Covers both commands. Help prints it on standard output with exit 0; misuse prints it on
// standard error with exit 2.
const char* const Usage = "usage: zlm-devinfo read [--tries N] FILE|URL\n"
                          "  Reads a saved values.xml or setup.xml (FILE, or - for standard input), or\n"
                          "  one from a device (URL: http://HOST[:PORT][/values.xml|/setup.xml], N attempts,\n"
                          "  default 1), and prints the device record as JSON. Exit code 0 for a device\n"
                          "  record, 1 for no device document, 2 for bad arguments or an unreadable file,\n"
                          "  3 when the device could not be read.\n"
                          "usage: zlm-devinfo search [--timeout S] [--target HOST:PORT]...\n"
                          "  Searches the network for devices over UDP (by default: broadcast on every\n"
                          "  interface that can, and 127.0.0.1:9999) for S seconds (3) and prints them\n"
                          "  as a JSON array. --target replaces those targets; it may be repeated.\n";

} // namespace

int main(int argc, char** argv)
{
    // With no command the text is empty, which falls through to usage and exit 2.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << Usage;
        return ExitDevice;
    }
    // The whole argv is passed on; each command parses from argv[2] onward.
    if (command == "search")
        return zlmdevinfo::RunSearch(argc, argv, std::cout, std::cerr);
    if (command != "read") {
        std::cerr << Usage;
        return ExitUsage;
    }
    // Only read is left by this point.
    return zlmdevinfo::RunRead(argc, argv, std::cout, std::cerr);
}
