// UDP datagrams as a search receives them: each piece of the input is one datagram. Every
// decoder must hold to the datagram's bounds; an accepted search answer then travels the way
// a found device does: into the SDK's list and out as a device record, whose texts stop at
// their field's end even when a device sends no terminating zero.
#include "FuzzCheck.h"
#include "TFuzzInput.h"

#include "TSearchEngine.h"
#include "TSearchProtocol.h"
#include "TUdpsCustom.h"
#include "TUdpsDevice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using zlmapi::TSearchProtocol;

// The request id the seeds answer; any other id is a stale or foreign answer.
constexpr uint32_t requestId = 0x2A17C0DE;

// The SDK's found-device list, filled with the accepted entries as the library would hand them on.
class TFilledUdps : public zlmapi::TUdpsCustom
{
public:
    TFilledUdps() : TUdpsCustom(nullptr) {}

    void Fill(std::vector<ZlmDeviceEntry>& AEntries)
    {
        count = static_cast<int>(std::min<size_t>(AEntries.size(), MaxDevices));
        for (int i = 0; i < count; ++i)
            entries[i] = &AEntries[static_cast<size_t>(i)];
    }
};

bool sameEntry(const ZlmDeviceEntry& A, const ZlmDeviceEntry& B)
{
    return std::memcmp(&A, &B, sizeof A) == 0;
}

void checkText(const std::string& AText, size_t AWidth)
{
    ZLM_FUZZ_CHECK(AText.size() <= AWidth);
    ZLM_FUZZ_CHECK(AText.find('\0') == std::string::npos);
}

void checkRecord(const zlmapi::TUdpsDevice& ADevice, const ZlmDeviceEntry& AEntry)
{
    checkText(ADevice.name, sizeof AEntry.name);
    checkText(ADevice.text2, sizeof AEntry.text2);
    checkText(ADevice.settingText1, sizeof AEntry.settingText1);
    checkText(ADevice.settingText2, sizeof AEntry.settingText2);
    checkText(ADevice.settingText3, sizeof AEntry.settingText3);
    checkText(ADevice.settingText4, sizeof AEntry.settingText4);
    checkText(ADevice.modelText, sizeof AEntry.model);
    checkText(ADevice.firmwareVersion, sizeof AEntry.version);
    checkText(ADevice.text3, sizeof AEntry.text3);
    checkText(ADevice.text4, sizeof AEntry.text4);
    // The library always ends the address within its field and fills an empty one.
    ZLM_FUZZ_CHECK(!ADevice.address.empty() && ADevice.address.size() < sizeof AEntry.address);
    ZLM_FUZZ_CHECK(ADevice.httpPort == AEntry.httpPort && ADevice.deviceType == AEntry.deviceType);
    ZLM_FUZZ_CHECK(ADevice.catalogueType() == AEntry.deviceType + 10000 * AEntry.typeExtension);
}

// The other decoders see the same datagrams from devices and peers.
void decodeOthers(const uint8_t* AData, size_t ASize)
{
    const auto type = TSearchProtocol::TypeOf(AData, ASize);
    TSearchProtocol::SearchRequest searchRequest;
    TSearchProtocol::SetupRequest setupRequest;
    TSearchProtocol::SetupAnswer setupAnswer;
    const bool isSearchRequest = TSearchProtocol::Decode(AData, ASize, searchRequest);
    const bool isSetupRequest = TSearchProtocol::Decode(AData, ASize, setupRequest);
    const bool isSetupAnswer = TSearchProtocol::Decode(AData, ASize, setupAnswer);
    ZLM_FUZZ_CHECK(!isSearchRequest || type == TSearchProtocol::Type::SearchRequest);
    ZLM_FUZZ_CHECK(!isSetupRequest || type == TSearchProtocol::Type::SetupRequest);
    ZLM_FUZZ_CHECK(!isSetupAnswer || type == TSearchProtocol::Type::SetupAnswer);
    if (isSearchRequest)
        ZLM_FUZZ_CHECK(searchRequest.application.size() <= TSearchProtocol::ApplicationNameSize);
    if (isSetupAnswer)
        ZLM_FUZZ_CHECK(setupAnswer.message.size() <= TSearchProtocol::SetupMessageSize);
    if (isSetupRequest) {
        TSearchProtocol::SetupRequest again;
        const auto bytes = TSearchProtocol::Encode(setupRequest);
        ZLM_FUZZ_CHECK(TSearchProtocol::Decode(bytes.data(), bytes.size(), again));
        ZLM_FUZZ_CHECK(again.token == setupRequest.token && sameEntry(again.entry, setupRequest.entry));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(9999);
    from.sin_addr.s_addr = htonl(0x7F000009); // 127.0.0.9

    std::vector<ZlmDeviceEntry> accepted;
    const TFuzzInput input(AData, ASize);
    input.ForEachPiece([&](const uint8_t* ADatagram, size_t ALength) {
        // A datagram is its own allocation, so reading past it is caught.
        const std::vector<uint8_t> datagram(ADatagram, ADatagram + ALength);
        decodeOthers(datagram.data(), datagram.size());
        const auto answer = zlmapi::TSearchEngine::AcceptAnswer(datagram.data(), datagram.size(), requestId, from);
        if (!answer)
            return true;
        ZLM_FUZZ_CHECK(TSearchProtocol::TypeOf(datagram.data(), datagram.size()) ==
                       TSearchProtocol::Type::SearchAnswer);
        ZLM_FUZZ_CHECK(answer->requestId == requestId);
        ZLM_FUZZ_CHECK(std::memchr(answer->entry.address, 0, sizeof answer->entry.address) != nullptr);

        // What the library hands on reads back the same from its own encoding.
        const auto bytes = TSearchProtocol::Encode(*answer);
        TSearchProtocol::SearchAnswer again;
        ZLM_FUZZ_CHECK(TSearchProtocol::Decode(bytes.data(), bytes.size(), again));
        ZLM_FUZZ_CHECK(again.token == answer->token && sameEntry(again.entry, answer->entry));
        accepted.push_back(answer->entry);
        return true;
    });
    if (accepted.empty())
        return 0;

    static TFilledUdps udps;
    udps.Fill(accepted);
    ZLM_FUZZ_CHECK(udps.GetCount() == static_cast<int>(std::min<size_t>(accepted.size(), TFilledUdps::MaxDevices)));
    for (int i = 0; i < udps.GetCount(); ++i) {
        zlmapi::TUdpsDevice device;
        ZLM_FUZZ_CHECK(udps.GetDevice(i, &device) == 0);
        checkRecord(device, accepted[static_cast<size_t>(i)]);
        // Writing the record back stores what fits and reads back as that.
        ZLM_FUZZ_CHECK(udps.SetDevice(i, &device) == 0);
        zlmapi::TUdpsDevice again;
        ZLM_FUZZ_CHECK(udps.GetDevice(i, &again) == 0);
        ZLM_FUZZ_CHECK(again.name == device.name.substr(0, 99));
        ZLM_FUZZ_CHECK(again.settingText1 == device.settingText1.substr(0, 15));
        ZLM_FUZZ_CHECK(again.address == device.address);
    }
    zlmapi::TUdpsDevice outside;
    ZLM_FUZZ_CHECK(udps.GetDevice(udps.GetCount(), &outside) == -3);
    // The entries go with this input; the list must not keep pointing at them.
    std::vector<ZlmDeviceEntry> none;
    udps.Fill(none);
    return 0;
}
