#pragma once

#include "TDeviceProfile.h"
#include "TStorageProfile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The devices, the storage and the control endpoint of one run, from a scenario file and
// the command line. Every mistake is reported as std::runtime_error naming where it is.
class TScenario
{
public:
    std::vector<TDeviceProfile> devices;
    TStorageProfile storage;
    std::string controlAddress = "127.0.0.1";
    uint16_t controlPort = 0;
    // The UDP search answer (docs/udp-search-protocol.md); an empty address turns it off.
    // When it was not asked for explicitly, a port already taken (by another simulator) is only reported.
    std::string udpAddress = "127.0.0.1";
    uint16_t udpPort = 9999;
    bool udpExplicit = false;
    // Fake devices that answer every search after the real ones (a flood of answers).
    int udpFlood = 0;

    void loadFile(const std::string& path);
    void load(const nlohmann::json& scenario, const std::string& origin);
    // One element of "devices" (possibly with "count"); the command line builds its devices this way too.
    void addEntry(const nlohmann::json& entry, const std::string& where);
    // Fills what no entry named and rejects two devices on one address and port.
    void finish();

    // "ADDR:PORT" as the options and the file take it.
    static void parseEndpoint(const std::string& text, std::string& address, uint16_t& port, const std::string& where);

private:
    nlohmann::json defaults_ = nlohmann::json::object();
};
