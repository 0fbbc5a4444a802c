/*
 * Maps the Fault and UdpAnswer values of a device profile to the names a scenario uses and back,
 * each through one table of pairs. Every lookup scans its table in order. A value therefore needs
 * a row to have a name, to be parsed and to be listed.
 */
#include "TDeviceProfile.h"

namespace {

struct FaultName
{
    TDeviceProfile::Fault fault;
    const char* name;
};

// Row order is the order faultNames lists the names in.
const FaultName faultNamesTable[] = {
    {TDeviceProfile::Fault::None, "none"},
    {TDeviceProfile::Fault::Refuse, "refuse"},
    {TDeviceProfile::Fault::Blackhole, "blackhole"},
    {TDeviceProfile::Fault::NotFound, "not-found"},
    {TDeviceProfile::Fault::MalformedXml, "malformed-xml"},
    {TDeviceProfile::Fault::NoModel, "no-model"},
    {TDeviceProfile::Fault::SlowDrip, "slow-drip"},
    {TDeviceProfile::Fault::Always401, "always-401"},
    {TDeviceProfile::Fault::Upload500, "upload-500"},
    {TDeviceProfile::Fault::UploadDrop, "upload-drop"},
    {TDeviceProfile::Fault::UploadNoReply, "upload-no-reply"},
    {TDeviceProfile::Fault::UploadEndlessReply, "upload-endless-reply"},
    {TDeviceProfile::Fault::UploadStall, "upload-stall"},
    {TDeviceProfile::Fault::WrongVersion, "wrong-version"},
    {TDeviceProfile::Fault::NeverReturns, "never-returns"},
    {TDeviceProfile::Fault::EndlessBody, "endless-body"},
    {TDeviceProfile::Fault::HugeDocument, "huge-document"},
    {TDeviceProfile::Fault::BinaryGarbage, "binary-garbage"},
    {TDeviceProfile::Fault::DeepNesting, "deep-nesting"},
    {TDeviceProfile::Fault::StallAfterHeaders, "stall-after-headers"},
};

struct UdpAnswerName
{
    TDeviceProfile::UdpAnswer answer;
    const char* name;
};

const UdpAnswerName udpAnswerNamesTable[] = {
    {TDeviceProfile::UdpAnswer::Normal, "normal"},
    {TDeviceProfile::UdpAnswer::Truncated, "truncated"},
    {TDeviceProfile::UdpAnswer::Oversized, "oversized"},
    {TDeviceProfile::UdpAnswer::Unterminated, "unterminated"},
};

} // namespace

// A value without a row falls back to "none".
const char* TDeviceProfile::faultName(Fault fault)
{
    for (const FaultName& entry : faultNamesTable) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "none";
}

// Names match exactly and case matters, so "Refuse" is unknown; on false the fault argument keeps
// its old value.
bool TDeviceProfile::faultByName(const std::string& name, Fault& fault)
{
    for (const FaultName& entry : faultNamesTable) {
        if (name == entry.name) {
            fault = entry.fault;
            return true;
        }
    }
    return false;
}

// Joins the names with ", " in table order: "none, refuse, blackhole, ...".
std::string TDeviceProfile::faultNames()
{
    std::string names;
    for (const FaultName& entry : faultNamesTable) {
        if (!names.empty())
            names += ", ";
        names += entry.name;
    }
    return names;
}

const char* TDeviceProfile::udpAnswerName(UdpAnswer answer)
{
    for (const UdpAnswerName& entry : udpAnswerNamesTable) {
        if (entry.answer == answer)
            return entry.name;
    }
    // A value without a row falls back to "normal".
    return "normal";
}

// The same exact, case-sensitive match as faultByName; answer is left untouched on false.
bool TDeviceProfile::udpAnswerByName(const std::string& name, UdpAnswer& answer)
{
    for (const UdpAnswerName& entry : udpAnswerNamesTable) {
        if (name == entry.name) {
            answer = entry.answer;
            return true;
        }
    }
    return false;
}

std::string TDeviceProfile::udpAnswerNames()
{
    std::string names;
    for (const UdpAnswerName& entry : udpAnswerNamesTable) {
        if (!names.empty())
            names += ", ";
        names += entry.name;
    }
    return names;
}
