#pragma once

#include <iosfwd>

namespace zlmdevinfo {

// "zlm-devinfo read [--tries N] FILE|URL": reads a device document through the SDK's XML
// client, from a saved file (FILE, or - for standard input, played through the memory
// source) or from a device (http://HOST[:PORT][/values.xml|/setup.xml]), and prints the
// device record as JSON. Returns the exit code: 0 a device record, 1 not a device document,
// 2 bad arguments or an unreadable file, 3 the device could not be read (network failure).
int RunRead(int argc, char** argv, std::ostream& AOut, std::ostream& AErr);

} // namespace zlmdevinfo
