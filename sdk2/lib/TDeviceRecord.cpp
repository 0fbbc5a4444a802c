/*
 * Gives a new device record its starting field values.
 */
#include "TDeviceRecord.h"

#include "TUnixTime.h"
#include "TVocabularies.h"

namespace zlmapi {

// Family starts at the default entry of the shared family vocabulary; Uptime starts at -1.
TDeviceRecord::TDeviceRecord()
    : Family(TVocabularies::Get().Families().Default()), ModelNumber(-1), ReadTime(0),
      ZoneOffset(zlmutils::ZoneOffset()), Uptime(-1)
{
}

TDeviceRecord::~TDeviceRecord() = default;

} // namespace zlmapi
