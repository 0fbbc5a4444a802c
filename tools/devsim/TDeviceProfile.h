#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TFamilyInfo;

// One simulated device as the scenario describes it.
class TDeviceProfile
{
public:
    // At most one fault per device; each one reproduces what a broken device does to its reader.
    enum class Fault {
        None,
        Refuse,        // nothing listens: connections are refused
        Blackhole,     // connections are accepted, nothing is ever answered
        NotFound,      // 404 on values.xml and setup.xml
        MalformedXml,  // the documents are not well-formed
        NoModel,       // well-formed documents without Model
        SlowDrip,      // documents trickle out a few bytes at a time
        Always401,     // every request, reads included, is refused with 401
        Upload500,     // uploads are answered with 500
        UploadDrop,    // the connection is dropped while the upload arrives
        UploadNoReply, // the upload is taken but never answered
        WrongVersion,  // after a flash the device reports another version than the image's
        NeverReturns,  // after a flash the device stays unreachable
    };

    std::string address; // dotted IPv4, 127.0.0.N on loopback
    uint16_t port = 80;  // 0: any free port, reported in the control state
    const TFamilyInfo* family = nullptr;
    int model = 0;
    std::string name;
    std::string version;
    std::string mac;          // families that identify by MAC
    std::string imei;         // families that identify by IMEI
    bool servesValues = true; // false: only setup.xml, values.xml answers 404
    std::string uploadPath;
    std::string user;
    std::string password;
    int flashMs = 10000;
    int saveMs = 5000;
    Fault fault = Fault::None;
    int dripMs = 1000;                  // slow-drip: pause between pieces
    int dripBytes = 16;                 // slow-drip: bytes per piece
    int dropAfterBytes = 8192;          // upload-drop: bytes taken before the connection is cut
    std::string wrongVersion = "0.0.0"; // wrong-version: what the device reports after a flash

    bool needsAuth() const { return !user.empty() || !password.empty(); }

    static const char* faultName(Fault fault);
    // False when the name is unknown.
    static bool faultByName(const std::string& name, Fault& fault);
    static std::string faultNames();
};
