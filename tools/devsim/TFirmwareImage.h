#pragma once

#include <cstddef>
#include <string>

// Firmware images as the simulator makes and reads them: a first line "ZLMFW version=X.Y.Z",
// then opaque bytes.
class TFirmwareImage
{
public:
    // The version named by the image's first line; empty when the line is not there.
    static std::string versionFromImage(const char* data, std::size_t size);
    // The version at the end of a file name such as "kestrion_2.1.0.zlm" or ".zld"; empty otherwise.
    static std::string versionFromFileName(const std::string& fileName);
    // True for "X", "X.Y", "X.Y.Z"... made of decimal numbers.
    static bool isDottedNumber(const std::string& text);
    // An image of the given size (at least its first line) carrying the version.
    static std::string generate(const std::string& version, std::size_t size);
};
