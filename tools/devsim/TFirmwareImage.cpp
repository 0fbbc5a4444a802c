/*
 * Makes and reads firmware images and file names that carry a version. generate puts the header
 * line with the version before pseudo-random filler. versionFromImage reads that line back.
 * versionFromFileName takes the version from names ending in _X.Y.Z.zlm, checked by
 * isDottedNumber.
 */
#include "TFirmwareImage.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

const char header[] = "ZLMFW version=";

bool isVersionChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
}

} // namespace

std::string TFirmwareImage::versionFromImage(const char* data, std::size_t size)
{
    const std::size_t headerLength = sizeof header - 1;
    // The header must start the data; the version runs to the first CR, LF or end of data and
    // loses trailing spaces and tabs, so "ZLMFW version=2.1.0 \r\n" gives "2.1.0".
    if (size < headerLength || std::memcmp(data, header, headerLength) != 0)
        return {};
    std::size_t end = headerLength;
    while (end < size && data[end] != '\n' && data[end] != '\r')
        ++end;
    std::string version(data + headerLength, end - headerLength);
    while (!version.empty() && (version.back() == ' ' || version.back() == '\t'))
        version.pop_back();
    for (char c : version) {
        if (!isVersionChar(c))
            return {};
    }
    return version;
}

bool TFirmwareImage::isDottedNumber(const std::string& text)
{
    // Every dot must follow a digit and the text must end on one: "2.1.0" passes, while "2..1",
    // ".2", "2." and "" fail.
    bool digitBefore = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

std::string TFirmwareImage::versionFromFileName(const std::string& fileName)
{
    const std::size_t underscore = fileName.rfind('_');
    // At least five characters must follow the underscore, one of version and four of extension;
    // "kestrion_2.1.0.zlm" yields "2.1.0", and ".ZLM" counts too.
    if (underscore == std::string::npos || fileName.size() < underscore + 6)
        return {};
    std::string extension = fileName.substr(fileName.size() - 4);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".zlm" && extension != ".zld")
        return {};
    const std::string version = fileName.substr(underscore + 1, fileName.size() - 4 - underscore - 1);
    return isDottedNumber(version) ? version : std::string();
}

std::string TFirmwareImage::generate(const std::string& version, std::size_t size)
{
    std::string image = header + version + "\n";
    // A size below the first line's length leaves the image as that line alone, never cut.
    image.reserve(size > image.size() ? size : image.size());
    // Noise rather than a pattern, so that nothing downstream can compress it away.
    uint32_t state = 2463534242u;
    while (image.size() < size) {
        // Xorshift steps from a fixed start, so the same version and size always give the same
        // bytes.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image += static_cast<char>(state & 0xff);
    }
    return image;
}
