/*
 * Names TDeviceSpec's faults and parses them back through one table scanned in order. A fault
 * without a row reads as "none" and cannot be parsed. The table has thirteen rows, ending at
 * never-returns.
 */
#include "TDeviceSpec.h"

namespace {

struct FaultName
{
    TDeviceSpec::Fault fault;
    const char* name;
};

const FaultName faultNamesTable[] = {
    {TDeviceSpec::Fault::None, "none"},
    {TDeviceSpec::Fault::Refuse, "refuse"},
    {TDeviceSpec::Fault::Blackhole, "blackhole"},
    {TDeviceSpec::Fault::NotFound, "not-found"},
    {TDeviceSpec::Fault::MalformedXml, "malformed-xml"},
    {TDeviceSpec::Fault::NoModel, "no-model"},
    {TDeviceSpec::Fault::SlowDrip, "slow-drip"},
    {TDeviceSpec::Fault::Always401, "always-401"},
    {TDeviceSpec::Fault::Upload500, "upload-500"},
    {TDeviceSpec::Fault::UploadDrop, "upload-drop"},
    {TDeviceSpec::Fault::UploadNoReply, "upload-no-reply"},
    {TDeviceSpec::Fault::WrongVersion, "wrong-version"},
    {TDeviceSpec::Fault::NeverReturns, "never-returns"},
};

} // namespace

const char* TDeviceSpec::faultName(Fault fault)
{
    for (const FaultName& entry : faultNamesTable) {
        if (entry.fault == fault)
            return entry.name;
    }
    return "none";
}

// Exact, case-sensitive match; fault keeps its value when false is returned.
bool TDeviceSpec::faultByName(const std::string& name, Fault& fault)
{
    for (const FaultName& entry : faultNamesTable) {
        if (name == entry.name) {
            fault = entry.fault;
            return true;
        }
    }
    return false;
}

// Lists the thirteen names in table order, separated by ", ".
std::string TDeviceSpec::faultNames()
{
    std::string names;
    for (const FaultName& entry : faultNamesTable) {
        if (!names.empty())
            names += ", ";
        names += entry.name;
    }
    return names;
}
