// The device-document parser, fed the body in blocks whose sizes the input chooses, then
// judged the way the document session judges a finished transfer. The same body fed in one
// block must be accepted or refused alike, with the same identity: where a network splits a
// reply must not matter.
#include "FuzzCheck.h"
#include "TFuzzInput.h"

#include "TDeviceRecord.h"
#include "TFamilyEntry.h"
#include "TIoEntry.h"
#include "TIoTypeEntry.h"
#include "TMeterRecord.h"
#include "TUnitEntry.h"
#include "TVocabEntry.h"
#include "TXmlParserState.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using zlmapi::TDeviceRecord;
using zlmapi::TXmlParserState;

enum class TVerdict { Rejected, NotDevice, Device };

struct TOutcome
{
    TVerdict verdict = TVerdict::NotDevice;
    std::unique_ptr<TDeviceRecord> device;
};

// Reads every field, so that a dangling pointer or an entry left half made shows up.
std::size_t touch(const TDeviceRecord& ADevice)
{
    std::size_t sum = ADevice.Name.size() + ADevice.Mac.size() + ADevice.Imei.size() + ADevice.Host.size() +
                      ADevice.IpText.size() + ADevice.FirmwareVersion.size() + ADevice.XmlVersion.size();
    ZLM_FUZZ_CHECK(ADevice.Family != nullptr);
    sum += ADevice.Family->Key.size();
    for (const auto& meter : ADevice.Meters)
        sum += meter->Name.size() + meter->SecondaryAddress.size();
    for (const auto& entry : ADevice.Entries) {
        ZLM_FUZZ_CHECK(entry && entry->Family && entry->Type && entry->Unit && entry->State && entry->AlarmSetting &&
                       entry->OutputMode);
        sum += entry->DeviceName.size() + entry->DeviceMac.size() + entry->DeviceImei.size() + entry->Host.size() +
               entry->Name.size() + entry->Family->Key.size() + entry->Type->Key.size() + entry->Unit->Key.size() +
               entry->State->Key.size() + entry->AlarmSetting->Key.size() + entry->OutputMode->Key.size();
        if (entry->Meter) {
            bool owned = false;
            for (const auto& meter : ADevice.Meters)
                owned = owned || meter.get() == entry->Meter;
            ZLM_FUZZ_CHECK(owned);
            sum += entry->Meter->Name.size();
        }
        // The format is handed to printf-style code: only "%.<digits>f".
        const std::string& format = entry->Format;
        ZLM_FUZZ_CHECK(format.size() >= 4 && format.compare(0, 2, "%.") == 0 && format.back() == 'f');
        ZLM_FUZZ_CHECK(format.find_first_not_of("0123456789", 2) == format.size() - 1);
    }
    return sum;
}

// What the document session does with a body: feed until the parser refuses a block, then
// the document check, the final libxml2 verdict and the record.
template<class TFeed>
TOutcome judge(TFeed AFeed)
{
    TXmlParserState state("127.0.0.1", 80, 1);
    TOutcome outcome;
    if (!AFeed(state)) {
        ZLM_FUZZ_CHECK(!state.ErrorText().empty());
        ZLM_FUZZ_CHECK(!state.IsDeviceDocument());
        outcome.verdict = TVerdict::Rejected;
        return outcome;
    }
    if (state.IsDeviceDocument() && state.Finish() != 0) {
        ZLM_FUZZ_CHECK(!state.ErrorText().empty());
        ZLM_FUZZ_CHECK(!state.IsDeviceDocument());
        outcome.verdict = TVerdict::Rejected;
    } else if (state.IsDeviceDocument()) {
        ZLM_FUZZ_CHECK(state.Depth() == 0 && state.RootSeen() && state.ModelSeen());
        outcome.verdict = TVerdict::Device;
        outcome.device.reset(state.TakeDevice());
        ZLM_FUZZ_CHECK(outcome.device != nullptr);
        ZLM_FUZZ_CHECK(state.TakeDevice() == nullptr);
        touch(*outcome.device);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    const TFuzzInput input(AData, ASize);
    const TOutcome pieces = judge([&](TXmlParserState& AState) {
        bool fine = true;
        input.ForEachPiece([&](const uint8_t* APiece, size_t ALength) {
            fine = AState.Feed(reinterpret_cast<const char*>(APiece), ALength) == 0;
            return fine;
        });
        return fine;
    });
    if (input.PieceSizeCount() == 0)
        return 0;

    const TOutcome whole = judge([&](TXmlParserState& AState) {
        return AState.Feed(reinterpret_cast<const char*>(input.Payload()), input.PayloadSize()) == 0;
    });
    // How early libxml2 notices a broken body depends on the blocks, so a refusal may come as a
    // parser error or as "not a device document"; accepting must not.
    ZLM_FUZZ_CHECK((pieces.verdict == TVerdict::Device) == (whole.verdict == TVerdict::Device));
    if (pieces.device && whole.device) {
        const TDeviceRecord& a = *pieces.device;
        const TDeviceRecord& b = *whole.device;
        ZLM_FUZZ_CHECK(a.ModelNumber == b.ModelNumber && a.Family == b.Family && a.Name == b.Name && a.Mac == b.Mac &&
                       a.Imei == b.Imei && a.FirmwareVersion == b.FirmwareVersion &&
                       a.Entries.size() == b.Entries.size() && a.Meters.size() == b.Meters.size());
    }
    return 0;
}
