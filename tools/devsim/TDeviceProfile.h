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
        Refuse,             // nothing listens: connections are refused
        Blackhole,          // connections are accepted, nothing is ever answered
        NotFound,           // 404 on values.xml and setup.xml
        MalformedXml,       // the documents are not well-formed
        NoModel,            // well-formed documents without Model
        SlowDrip,           // documents trickle out a few bytes at a time
        Always401,          // every request, reads included, is refused with 401
        Upload500,          // uploads are answered with 500
        UploadDrop,         // the connection is dropped while the upload arrives
        UploadNoReply,      // the upload is taken but never answered
        UploadEndlessReply, // the upload is taken and answered with a body that never ends
        UploadStall,        // the device stops reading the upload's body and never answers
        WrongVersion,       // after a flash the device reports another version than the image's
        NeverReturns,       // after a flash the device stays unreachable
        // Hostile readers' cases: the documents never end, are huge, are no text at all, are
        // nested far too deep, or stop after the headers.
        EndlessBody,
        HugeDocument,
        BinaryGarbage,
        DeepNesting,
        StallAfterHeaders,
    };

    // How the device answers a UDP search; anything but Normal breaks the protocol on purpose.
    enum class UdpAnswer {
        Normal,
        Truncated,    // cut off inside the entry
        Oversized,    // the answer followed by filler up to the largest datagram UDP carries
        Unterminated, // every text field filled to its last byte, no terminating zero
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
    int dripMs = 1000;                         // slow-drip: pause between pieces
    int dripBytes = 16;                        // slow-drip: bytes per piece
    int dropAfterBytes = 8192;                 // upload-drop: bytes taken before the connection is cut
    int stallAfterBytes = 64 * 1024;           // upload-stall: body bytes read before reading stops
    std::string wrongVersion = "0.0.0";        // wrong-version: what the device reports after a flash
    long long hugeBytes = 100LL * 1024 * 1024; // huge-document: size of the document
    int nestingDepth = 100000;                 // deep-nesting: elements nested inside each other
    UdpAnswer udpAnswer = UdpAnswer::Normal;

    bool needsAuth() const { return !user.empty() || !password.empty(); }

    static const char* faultName(Fault fault);
    // False when the name is unknown.
    static bool faultByName(const std::string& name, Fault& fault);
    static std::string faultNames();
    static const char* udpAnswerName(UdpAnswer answer);
    static bool udpAnswerByName(const std::string& name, UdpAnswer& answer);
    static std::string udpAnswerNames();
};
