#pragma once

#include <cstddef>
#include <string>

// Checksums and encodings the devices use, on libcrypto.
class TDigest
{
public:
    static std::string sha256Hex(const void* data, std::size_t size);
    static std::string base64(const std::string& text);
};
