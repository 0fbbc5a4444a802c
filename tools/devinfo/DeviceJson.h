#pragma once

#include <nlohmann/json.hpp>

namespace zlmapi {
class TDeviceRecord;
}

namespace zlmdevinfo {

// The device record as zlm-devinfo prints it: keys in a fixed order, vocabulary values
// by their key, strings as read, numbers that read back to the same value.
nlohmann::ordered_json DeviceToJson(const zlmapi::TDeviceRecord& ADevice);

// A real as a JSON number; whole values print without a fraction (-2147483647).
nlohmann::ordered_json JsonNumber(double AValue);

} // namespace zlmdevinfo
