/*
 * Computes lower-case hex SHA-256 digests and Base64 text through libcrypto's one-shot EVP
 * functions.
 */
#include "TDigest.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

std::string TDigest::sha256Hex(const void* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Throws rather than returning an empty string; on success length is 32, giving 64 hex
    // characters.
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

std::string TDigest::base64(const std::string& text)
{
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating zero: 5 bytes
    // need 9, and the returned length leaves the zero out.
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    int length =
        EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}
