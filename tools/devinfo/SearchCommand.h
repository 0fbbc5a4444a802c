#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>

namespace zlmapi {
class TUdpsDevice;
}

namespace zlmdevinfo {

// Every field of a found device under a readable name, the identity first.
nlohmann::ordered_json UdpsDeviceToJson(const zlmapi::TUdpsDevice& ADevice);

// "zlm-devinfo search [--timeout S] [--target HOST:PORT]...": runs one UDP search and prints
// the found devices as a JSON array. Returns the exit code: 0 done (also when nothing was
// found), 1 the search failed, 2 bad options.
int RunSearch(int argc, char** argv, std::ostream& AOut, std::ostream& AErr);

} // namespace zlmdevinfo
