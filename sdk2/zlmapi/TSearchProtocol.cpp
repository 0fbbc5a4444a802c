/*
 * Builds and reads the four datagram kinds of the search protocol: search request, search answer,
 * setup request and setup answer. Every datagram starts with the magic bytes, a version byte at
 * offset 4, a type byte at 5 and a request id at 8. Numbers travel little-endian, texts sit in
 * fixed-width fields, and a device entry is sent as a 16-bit length followed, four bytes later, by
 * the raw entry. Encode fills a zero-initialised buffer of the kind's fixed size. Decode first
 * checks the header and a minimum size through TypeOf, and returns false so the caller can drop
 * the datagram.
 */
#include "TSearchProtocol.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace zlmapi {

namespace {

const uint8_t Magic[4] = {'Z', 'L', 'M', 'S'};

// The entry is copied byte for byte onto the wire, so a change in its padding or layout stops the
// build instead of shifting every field after it.
static_assert(sizeof(ZlmDeviceEntry) == ZLM_DEVICE_ENTRY_SIZE, "device entry layout");

void put16(TSearchProtocol::Bytes& AOut, size_t AAt, uint16_t AValue)
{
    const uint16_t le = htole16(AValue);
    std::memcpy(AOut.data() + AAt, &le, 2);
}

void put32(TSearchProtocol::Bytes& AOut, size_t AAt, uint32_t AValue)
{
    const uint32_t le = htole32(AValue);
    std::memcpy(AOut.data() + AAt, &le, 4);
}

void put64(TSearchProtocol::Bytes& AOut, size_t AAt, uint64_t AValue)
{
    const uint64_t le = htole64(AValue);
    std::memcpy(AOut.data() + AAt, &le, 8);
}

uint16_t get16(const uint8_t* AData)
{
    uint16_t le;
    std::memcpy(&le, AData, 2);
    return le16toh(le);
}

uint32_t get32(const uint8_t* AData)
{
    uint32_t le;
    std::memcpy(&le, AData, 4);
    return le32toh(le);
}

uint64_t get64(const uint8_t* AData)
{
    uint64_t le;
    std::memcpy(&le, AData, 8);
    return le64toh(le);
}

// Texts always leave the sender zero-terminated within their width.
void putText(TSearchProtocol::Bytes& AOut, size_t AAt, size_t AWidth, const std::string& AText)
{
    // At most AWidth-1 bytes are copied, and the buffer comes zero-filled from header, so the last
    // byte stays zero; with a width of 32, a 40-character text keeps 31 characters.
    const size_t n = std::min(AText.size(), AWidth - 1);
    std::memcpy(AOut.data() + AAt, AText.data(), n);
}

std::string getText(const uint8_t* AData, size_t AWidth)
{
    // Without a zero in the field, the whole width is taken and nothing past the field is read.
    const auto* end = static_cast<const uint8_t*>(std::memchr(AData, 0, AWidth));
    return std::string(reinterpret_cast<const char*>(AData), end ? size_t(end - AData) : AWidth);
}

// The five 16-bit numbers of an entry travel little-endian; everything else is bytes.
template<class Swap>
void swapEntry(ZlmDeviceEntry& AEntry, Swap ASwap)
{
    AEntry.number1 = ASwap(AEntry.number1);
    AEntry.httpPort = ASwap(AEntry.httpPort);
    AEntry.number2 = ASwap(AEntry.number2);
    AEntry.deviceType = ASwap(AEntry.deviceType);
    AEntry.number11 = ASwap(AEntry.number11);
}

void putEntry(TSearchProtocol::Bytes& AOut, size_t AAt, const ZlmDeviceEntry& AEntry)
{
    // Only a copy is swapped, so the caller's entry stays in host order.
    ZlmDeviceEntry wire = AEntry;
    swapEntry(wire, [](uint16_t v) { return htole16(v); });
    // The length is the local entry size; bytes AAt+2 and AAt+3 stay zero, and the entry starts at
    // AAt+4.
    put16(AOut, AAt, ZLM_DEVICE_ENTRY_SIZE);
    std::memcpy(AOut.data() + AAt + 4, &wire, sizeof wire);
}

// A shorter entry from an older device is zero-filled; a longer one is cut.
bool getEntry(const uint8_t* AData, size_t ASize, size_t AAt, ZlmDeviceEntry& AEntry)
{
    if (ASize < AAt + 4)
        return false;
    const size_t length = get16(AData + AAt);
    // With AAt 20 and a declared length of 200, the datagram must hold at least 224 bytes.
    if (ASize < AAt + 4 + length)
        return false;
    // Reset first so the fields a shorter entry leaves out read as zero; a 100-byte entry fills
    // only its first 100 bytes.
    AEntry = ZlmDeviceEntry{};
    std::memcpy(&AEntry, AData + AAt + 4, std::min(length, sizeof AEntry));
    swapEntry(AEntry, [](uint16_t v) { return le16toh(v); });
    return true;
}

template<size_t Width>
bool terminated(const char (&AText)[Width])
{
    // A field filled up to its last byte without a zero fails.
    return std::memchr(AText, 0, Width) != nullptr;
}

bool textsTerminated(const ZlmDeviceEntry& AEntry)
{
    return terminated(AEntry.name) && terminated(AEntry.address) && terminated(AEntry.settingText1) &&
           terminated(AEntry.settingText2) && terminated(AEntry.settingText3) && terminated(AEntry.settingText4) &&
           terminated(AEntry.version) && terminated(AEntry.model) && terminated(AEntry.text2) &&
           terminated(AEntry.text3) && terminated(AEntry.text4);
}

TSearchProtocol::Bytes header(TSearchProtocol::Type AType, uint32_t ARequestId, size_t ASize)
{
    // Zero-filling leaves bytes 6 and 7 and any unused field bytes at zero.
    TSearchProtocol::Bytes out(ASize, 0);
    std::memcpy(out.data(), Magic, 4);
    out[4] = TSearchProtocol::Version;
    out[5] = static_cast<uint8_t>(AType);
    put32(out, 8, ARequestId);
    return out;
}

bool hasType(const uint8_t* AData, size_t ASize, TSearchProtocol::Type AType, size_t AMinimum)
{
    return ASize >= AMinimum && TSearchProtocol::TypeOf(AData, ASize) == AType;
}

} // namespace

TSearchProtocol::Bytes TSearchProtocol::Encode(const SearchRequest& ARequest)
{
    Bytes out = header(Type::SearchRequest, ARequest.requestId, SearchRequestSize);
    // The cast keeps the bit pattern of a negative parameter; Decode casts it back to int32_t.
    put32(out, 12, static_cast<uint32_t>(ARequest.parameter));
    putText(out, 16, ApplicationNameSize, ARequest.application);
    return out;
}

TSearchProtocol::Bytes TSearchProtocol::Encode(const SearchAnswer& AAnswer)
{
    Bytes out = header(Type::SearchAnswer, AAnswer.requestId, SearchAnswerSize);
    put64(out, 12, AAnswer.token);
    putEntry(out, 20, AAnswer.entry);
    return out;
}

TSearchProtocol::Bytes TSearchProtocol::Encode(const SetupRequest& ARequest)
{
    Bytes out = header(Type::SetupRequest, ARequest.requestId, SetupRequestSize);
    put64(out, 12, ARequest.token);
    put32(out, 20, static_cast<uint32_t>(ARequest.parameter));
    for (int i = 0; i < 4; ++i)
        put32(out, 24 + 4 * i, static_cast<uint32_t>(ARequest.options[i]));
    putEntry(out, 40, ARequest.entry);
    return out;
}

TSearchProtocol::Bytes TSearchProtocol::Encode(const SetupAnswer& AAnswer)
{
    Bytes out = header(Type::SetupAnswer, AAnswer.requestId, SetupAnswerSize);
    put64(out, 12, AAnswer.token);
    put32(out, 20, static_cast<uint32_t>(AAnswer.status));
    putText(out, 24, SetupMessageSize, AAnswer.message);
    return out;
}

std::optional<TSearchProtocol::Type> TSearchProtocol::TypeOf(const uint8_t* AData, size_t ASize)
{
    // Null data, fewer than HeaderSize bytes, other magic bytes or another version all count as no
    // datagram of this protocol.
    if (!AData || ASize < HeaderSize || std::memcmp(AData, Magic, 4) != 0 || AData[4] != Version)
        return std::nullopt;
    const uint8_t type = AData[5];
    // Any type byte from the SearchRequest value through the SetupAnswer value is accepted.
    if (type < static_cast<uint8_t>(Type::SearchRequest) || type > static_cast<uint8_t>(Type::SetupAnswer))
        return std::nullopt;
    return static_cast<Type>(type);
}

bool TSearchProtocol::Decode(const uint8_t* AData, size_t ASize, SearchRequest& ARequest)
{
    if (!hasType(AData, ASize, Type::SearchRequest, SearchRequestSize))
        return false;
    ARequest.requestId = get32(AData + 8);
    ARequest.parameter = static_cast<int32_t>(get32(AData + 12));
    ARequest.application = getText(AData + 16, ApplicationNameSize);
    return true;
}

bool TSearchProtocol::Decode(const uint8_t* AData, size_t ASize, SearchAnswer& AAnswer)
{
    // 24 covers the header, the 8-byte token at 12 and the entry's length prefix at 20; getEntry
    // then checks the declared length, so entries shorter than the local one still pass.
    if (!hasType(AData, ASize, Type::SearchAnswer, 24))
        return false;
    AAnswer.requestId = get32(AData + 8);
    AAnswer.token = get64(AData + 12);
    // The library hands entries on with the promise that their texts end within their fields;
    // an answer that breaks it is dropped rather than mended.
    return getEntry(AData, ASize, 20, AAnswer.entry) && textsTerminated(AAnswer.entry);
}

bool TSearchProtocol::Decode(const uint8_t* AData, size_t ASize, SetupRequest& ARequest)
{
    // 44 is the entry offset 40 plus its 4-byte prefix; the entry's own length is checked in
    // getEntry.
    if (!hasType(AData, ASize, Type::SetupRequest, 44))
        return false;
    ARequest.requestId = get32(AData + 8);
    ARequest.token = get64(AData + 12);
    ARequest.parameter = static_cast<int32_t>(get32(AData + 20));
    for (int i = 0; i < 4; ++i)
        ARequest.options[i] = static_cast<int32_t>(get32(AData + 24 + 4 * i));
    return getEntry(AData, ASize, 40, ARequest.entry);
}

bool TSearchProtocol::Decode(const uint8_t* AData, size_t ASize, SetupAnswer& AAnswer)
{
    // Setup answers have no variable part, so the full fixed size is required.
    if (!hasType(AData, ASize, Type::SetupAnswer, SetupAnswerSize))
        return false;
    AAnswer.requestId = get32(AData + 8);
    AAnswer.token = get64(AData + 12);
    AAnswer.status = static_cast<int32_t>(get32(AData + 20));
    AAnswer.message = getText(AData + 24, SetupMessageSize);
    return true;
}

} // namespace zlmapi
