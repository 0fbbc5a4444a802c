#pragma once

#include "zlmapi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlmapi {

// The datagrams of the UDP search and the setup send (docs/udp-search-protocol.md): encoding
// and strict decoding. Shared by the device library and the device simulator.
class TSearchProtocol
{
public:
    enum class Type : uint8_t {
        SearchRequest = 1,
        SearchAnswer = 2,
        SetupRequest = 3,
        SetupAnswer = 4,
    };

    static constexpr uint8_t Version = 1;
    static constexpr size_t HeaderSize = 12;
    static constexpr size_t SearchRequestSize = 80;
    static constexpr size_t SearchAnswerSize = 24 + ZLM_DEVICE_ENTRY_SIZE;
    static constexpr size_t SetupRequestSize = 44 + ZLM_DEVICE_ENTRY_SIZE;
    static constexpr size_t SetupAnswerSize = 128;
    static constexpr size_t ApplicationNameSize = 64;
    static constexpr size_t SetupMessageSize = 104;

    struct SearchRequest
    {
        uint32_t requestId = 0;
        int32_t parameter = 0;
        std::string application;
    };

    struct SearchAnswer
    {
        uint32_t requestId = 0;
        uint64_t token = 0; // chosen by the device; a setup send names the device by it
        ZlmDeviceEntry entry{};
    };

    struct SetupRequest
    {
        uint32_t requestId = 0;
        uint64_t token = 0;
        int32_t parameter = 0;
        int32_t options[4] = {0, 0, 0, 0};
        ZlmDeviceEntry entry{};
    };

    struct SetupAnswer
    {
        uint32_t requestId = 0;
        uint64_t token = 0;
        int32_t status = 0; // 0 = applied
        std::string message;
    };

    using Bytes = std::vector<uint8_t>;

    static Bytes Encode(const SearchRequest& ARequest);
    static Bytes Encode(const SearchAnswer& AAnswer);
    static Bytes Encode(const SetupRequest& ARequest);
    static Bytes Encode(const SetupAnswer& AAnswer);

    // The type of a datagram with a valid header, or nothing for anything else.
    static std::optional<Type> TypeOf(const uint8_t* AData, size_t ASize);

    // False when the datagram is not of that type or too short, and for a search answer whose
    // entry holds a text without its terminating zero. Trailing bytes are ignored.
    static bool Decode(const uint8_t* AData, size_t ASize, SearchRequest& ARequest);
    static bool Decode(const uint8_t* AData, size_t ASize, SearchAnswer& AAnswer);
    static bool Decode(const uint8_t* AData, size_t ASize, SetupRequest& ARequest);
    static bool Decode(const uint8_t* AData, size_t ASize, SetupAnswer& AAnswer);
};

} // namespace zlmapi
