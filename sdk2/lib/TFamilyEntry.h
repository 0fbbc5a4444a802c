#pragma once

#include "TCodeTable.h"
#include "TIoTypeEntry.h"
#include "TVocabEntry.h"

namespace zlmapi {

// A device family: how its devices identify themselves and how their numeric codes
// read as types, states, modes and alarm settings.
class TFamilyEntry : public TVocabEntry
{
public:
    TFamilyEntry(int AIndex, std::string AKey, std::string AText);

    const TIoTypeEntry* OutputType(int ACode) const { return OutputTypes.At(ACode); }
    const TIoTypeEntry* InputType(int ACode) const { return InputTypes.At(ACode); }
    const TVocabEntry* SensorState(int ACode) const { return SensorStates.At(ACode); }
    const TVocabEntry* InputState(int ACode) const { return InputStates.At(ACode); }
    const TVocabEntry* OutputMode(int ACode) const { return OutputModes.At(ACode); }
    const TVocabEntry* AlarmSetting(int ACode) const { return AlarmSettings.At(ACode); }
    const TVocabEntry* AlarmEnable(int ACode) const { return AlarmEnables.At(ACode); }

    TCodeTable<TIoTypeEntry> OutputTypes;
    TCodeTable<TIoTypeEntry> InputTypes;
    TCodeTable<TVocabEntry> SensorStates;
    TCodeTable<TVocabEntry> InputStates;
    TCodeTable<TVocabEntry> OutputModes;
    TCodeTable<TVocabEntry> AlarmSettings;
    TCodeTable<TVocabEntry> AlarmEnables;

    // A sensor value of -999.9 or less means the sensor is invalid.
    bool MarksInvalidValues = false;
    // Precision comes from the unit or the decimals of the value, not from Exp.
    bool PrecisionFromUnits = false;
    bool IdentifiesByMac = false;
    bool IdentifiesByImei = false;
    // Added to every sensor ID read for the family.
    int IdOffset = 0;
};

} // namespace zlmapi
