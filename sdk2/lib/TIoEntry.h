#pragma once

#include <cstdint>
#include <string>

namespace zlmapi {

class TFamilyEntry;
class TIoTypeEntry;
class TMeterRecord;
class TUnitEntry;
class TVocabEntry;

// One sensor, binary input, binary output or meter value of a device. The vocabulary
// pointers and the meter are not owned.
class TIoEntry
{
public:
    TIoEntry();

    // Copies of the device's identity when the entry was created.
    std::string DeviceName;
    const TFamilyEntry* Family;
    std::string DeviceMac;
    std::string DeviceImei;
    std::string Host;
    int Port;

    int Id;
    std::string Name;
    double Value;
    const TUnitEntry* Unit;
    // Decimal exponent: -2 means two decimals.
    int Precision;
    double Minimum;
    double Maximum;
    double Hysteresis;
    double Calibration;
    const TVocabEntry* OutputMode;
    int Counter;
    // Raw Type code of a binary output.
    int TypeCode;
    const TIoTypeEntry* Type;
    // Bit 0 SNMP trap, bit 1 e-mail, bit 2 SMS.
    int NotificationFlags;
    const TVocabEntry* AlarmSetting;
    const TVocabEntry* State;
    std::int64_t ReadTime;
    // The meter a Val belongs to, or null.
    const TMeterRecord* Meter;
    // printf format for the value, derived from the precision.
    std::string Format;
    int Resistance;
};

} // namespace zlmapi
