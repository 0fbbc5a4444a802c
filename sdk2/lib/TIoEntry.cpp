/*
 * Builds an empty IO entry. Its vocabulary pointers start at each vocabulary's default entry
 * instead of being left unset, counter and resistance start at -1, and the format prints no
 * decimals.
 */
#include "TIoEntry.h"

#include "TVocabularies.h"

namespace zlmapi {

TIoEntry::TIoEntry()
    : Family(TVocabularies::Get().Families().Default()), Port(0), Id(0), Value(0.0),
      Unit(TVocabularies::Get().Units().Default()), Precision(0), Minimum(0.0), Maximum(0.0), Hysteresis(0.0),
      Calibration(0.0), OutputMode(TVocabularies::Get().OutputModes().Default()), Counter(-1), TypeCode(0),
      Type(TVocabularies::Get().IoTypes().Default()), NotificationFlags(0),
      AlarmSetting(TVocabularies::Get().AlarmSettings().Default()), State(TVocabularies::Get().States().Default()),
      ReadTime(0), Meter(nullptr), Format("%.0f"), Resistance(-1)
{
}

} // namespace zlmapi
