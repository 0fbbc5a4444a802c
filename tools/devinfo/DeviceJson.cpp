/*
 * Turns an SDK device record into ordered JSON for printing: the record's own fields, then its
 * entries, then its meters. ordered_json keeps keys in insertion order, so the order of the
 * assignments below is the printed order. Linked vocabulary objects print as their Key, and absent
 * ones as null, through KeyOf. Real numbers pass through JsonNumber so that whole values print as
 * integers.
 */
#include "DeviceJson.h"

#include "TDeviceRecord.h"
#include "TFamilyEntry.h"
#include "TIoTypeEntry.h"
#include "TUnitEntry.h"
#include "TVocabEntry.h"

#include <cmath>
#include <cstdint>

namespace zlmdevinfo {

nlohmann::ordered_json JsonNumber(double AValue)
{
    // Whole numbers up to 2^53 are exact both as doubles and as integers.
    if (std::isfinite(AValue) && std::trunc(AValue) == AValue && std::fabs(AValue) <= 9007199254740992.0)
        return static_cast<std::int64_t>(AValue);
    return AValue; // NaN and infinities become null: JSON has no such numbers.
}

namespace {

template<class TEntry>
nlohmann::ordered_json KeyOf(const TEntry* AEntry)
{
    if (!AEntry)
        return nullptr;
    return AEntry->Key;
}

nlohmann::ordered_json EntryToJson(const zlmapi::TIoEntry& AEntry)
{
    nlohmann::ordered_json json;
    json["id"] = AEntry.Id;
    json["name"] = AEntry.Name;
    json["type"] = KeyOf(AEntry.Type);
    json["family"] = KeyOf(AEntry.Family);
    json["value"] = JsonNumber(AEntry.Value);
    json["unit"] = KeyOf(AEntry.Unit);
    json["precision"] = AEntry.Precision;
    json["format"] = AEntry.Format;
    json["minimum"] = JsonNumber(AEntry.Minimum);
    json["maximum"] = JsonNumber(AEntry.Maximum);
    json["hysteresis"] = JsonNumber(AEntry.Hysteresis);
    json["calibration"] = JsonNumber(AEntry.Calibration);
    json["mode"] = KeyOf(AEntry.OutputMode);
    json["counter"] = AEntry.Counter;
    json["typeCode"] = AEntry.TypeCode;
    json["notification"] = AEntry.NotificationFlags;
    json["alarm"] = KeyOf(AEntry.AlarmSetting);
    json["state"] = KeyOf(AEntry.State);
    json["resistance"] = AEntry.Resistance;
    // The meter is named by its Id, or null when the entry has none.
    json["meter"] = AEntry.Meter ? nlohmann::ordered_json(AEntry.Meter->Id) : nlohmann::ordered_json(nullptr);
    return json;
}

} // namespace

nlohmann::ordered_json DeviceToJson(const zlmapi::TDeviceRecord& ADevice)
{
    nlohmann::ordered_json json;
    json["name"] = ADevice.Name;
    json["family"] = KeyOf(ADevice.Family);
    json["model"] = ADevice.ModelNumber;
    json["version"] = ADevice.FirmwareVersion;
    json["xmlVersion"] = ADevice.XmlVersion;
    json["mac"] = ADevice.Mac;
    json["imei"] = ADevice.Imei;
    json["host"] = ADevice.Host;
    json["ip"] = ADevice.IpText;
    json["uptime"] = ADevice.Uptime;
    json["readTime"] = ADevice.ReadTime;
    json["zoneOffset"] = ADevice.ZoneOffset;
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : ADevice.Entries)
        json["entries"].push_back(EntryToJson(*entry));
    json["meters"] = nlohmann::ordered_json::array();
    for (const auto& meter : ADevice.Meters) {
        nlohmann::ordered_json item;
        item["id"] = meter->Id;
        item["name"] = meter->Name;
        item["secondaryAddress"] = meter->SecondaryAddress;
        json["meters"].push_back(item);
    }
    return json;
}

} // namespace zlmdevinfo
