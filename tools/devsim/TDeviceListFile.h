#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

class TSimDevice;

// The device list file the upgrader opens, written from the running devices: their real ports
// (port 0 picks free ones) and the credentials their uploads need, so a list never goes stale.
class TDeviceListFile
{
public:
    // One "http://[user:password@]address:port" line per device, each after a comment that
    // names it. Takes the device records of the control state.
    static std::string text(const nlohmann::json& devices);
    // False with error set when the file cannot be written.
    static bool write(const std::string& path, const std::vector<std::unique_ptr<TSimDevice>>& devices,
                      std::string& error);
};
