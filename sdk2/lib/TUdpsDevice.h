#pragma once

#include <cstdint>
#include <string>

namespace zlmapi {

// The identity of one device: what a UDP search reports for it, or what the device search of
// the process fills in. The application allocates and owns it. Texts are byte strings (UTF-8),
// numbers are widened from the library entry.
class TUdpsDevice
{
public:
    std::string name;
    std::string text2;
    std::string address; // dotted IPv4, the host the device is read and written at
    int32_t number1 = 0;
    std::string settingText1;
    std::string settingText2;
    std::string settingText3;
    std::string settingText4;
    int32_t flag1 = 0;
    int32_t flag2 = 0;
    int32_t flag3 = 0;
    int32_t flag4 = 0;
    int32_t flag5 = 0;
    std::string modelText;
    int32_t deviceType = 0; // the window adds typeExtension * 10000 before the catalogue look-up
    std::string firmwareVersion;
    int32_t httpPort = 0;
    int32_t number2 = 0;
    int32_t number3 = 0;
    int32_t number4 = 0;
    int32_t number5 = 0;
    int32_t number6 = 0;
    int32_t number7 = 0;
    int32_t number8 = 0;
    int32_t number9 = 0;
    int32_t number10 = 0;
    int32_t number11 = 0;
    int32_t typeExtension = 0;
    std::string text3;
    std::string text4;

    // The type number the catalogue knows the device by.
    int32_t catalogueType() const { return deviceType + 10000 * typeExtension; }
};

} // namespace zlmapi
