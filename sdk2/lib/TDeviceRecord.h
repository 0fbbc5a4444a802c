#pragma once

#include "TIoEntry.h"
#include "TMeterRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zlmapi {

class TFamilyEntry;

// What one read of a device document yields: identity plus its entries and meters,
// both in document order and owned by the record.
class TDeviceRecord
{
public:
    TDeviceRecord();
    ~TDeviceRecord();

    TDeviceRecord(const TDeviceRecord&) = delete;
    TDeviceRecord& operator=(const TDeviceRecord&) = delete;

    std::string Name;
    const TFamilyEntry* Family;
    std::string Mac;
    std::string Imei;
    // The address the document was read from.
    std::string Host;
    // As the device reports it in IP.
    std::string IpText;
    // -1 until a Model element was read; a record handed to a caller always has one.
    int ModelNumber;
    std::string FirmwareVersion;
    std::string XmlVersion;
    // Seconds since 1970 UTC.
    std::int64_t ReadTime;
    // UTC minus local time when the record was created.
    std::int64_t ZoneOffset;
    int Uptime;
    std::vector<std::unique_ptr<TIoEntry>> Entries;
    std::vector<std::unique_ptr<TMeterRecord>> Meters;
};

} // namespace zlmapi
