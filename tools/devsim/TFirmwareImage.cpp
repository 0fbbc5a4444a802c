#include "TFirmwareImage.h"

#include <cstdint>
#include <cstring>
#include <regex>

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

std::string TFirmwareImage::versionFromFileName(const std::string& fileName)
{
    static const std::regex pattern("_([0-9]+(\\.[0-9]+)*)\\.(zlm|zld)$", std::regex::icase);
    std::smatch match;
    if (!std::regex_search(fileName, match, pattern))
        return {};
    return match[1].str();
}

std::string TFirmwareImage::generate(const std::string& version, std::size_t size)
{
    std::string image = header + version + "\n";
    image.reserve(size > image.size() ? size : image.size());
    // Noise rather than a pattern, so that nothing downstream can compress it away.
    uint32_t state = 2463534242u;
    while (image.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image += static_cast<char>(state & 0xff);
    }
    return image;
}
