/*
 * Builds the process-wide vocabularies once, in a fixed order, and hands them out through a
 * function-local static. Each Build step appends rows in table order, so an entry's index is its
 * row position, and every vocabulary starts with "UNKNOWN" / "-" at index 0 as its default. Later
 * steps look up entries of earlier ones by key and keep the pointers, which stay valid because the
 * vocabularies own their entries and live until the process ends. Families receive per-family code
 * tables of entry lists with a fallback, and the model table maps device model numbers to those
 * families.
 */
#include "TVocabularies.h"

#include <initializer_list>
#include <map>
#include <vector>

namespace zlmapi {

namespace {

// Key and text of the row every Build step adds first, so that Default(), the front entry, is this
// row.
const char* const UnknownKey = "UNKNOWN";
const char* const UnknownText = "-";

// Resolves keys in the given order and keeps duplicates, so the result mirrors the key list one to
// one; a key the vocabulary lacks gives a null element, because Find returns null.
template<class TEntry>
std::vector<const TEntry*> Keys(const TVocabulary<TEntry>& AVocabulary, std::initializer_list<const char*> AKeys)
{
    std::vector<const TEntry*> items;
    for (const char* key : AKeys)
        items.push_back(AVocabulary.Find(key));
    return items;
}

} // namespace

// Only forces the static in Get() to be built, so the first real lookup does not pay for
// construction.
void TVocabularies::Init()
{
    Get();
}

const TVocabularies& TVocabularies::Get()
{
    // Function-local statics are built exactly once, even with concurrent callers.
    static const TVocabularies vocabularies;
    return vocabularies;
}

// The true argument makes only the units vocabulary case-blind; every other vocabulary matches
// keys exactly.
TVocabularies::TVocabularies() : m_units(true)
{
    // Families come last: their code tables are filled by key from the others.
    BuildIoTypes();
    // Units, modes, states and alarm settings are independent of each other, but BuildFamilies
    // reads all of them and BuildModels reads the families, so those two must stay last.
    BuildUnits();
    BuildOutputModes();
    BuildStates();
    BuildAlarmSettings();
    BuildFamilies();
    BuildModels();
}

// A base type is resolved with Find right after its own row was added, so a base row must come
// before the rows that name it; a later base would resolve to null.
void TVocabularies::BuildIoTypes()
{
    struct TRow
    {
        const char* key;
        const char* text;
        const char* base;
    };
    static const TRow rows[] = {
        {UnknownKey, UnknownText, nullptr},
        {"BINARY_INPUT", "Binary input", nullptr},
        {"BINARY_INPUT_COUNTER", "Binary input with counter", "BINARY_INPUT"},
        {"BINARY_OUTPUT", "Binary output", nullptr},
        {"RTS_OUTPUT", "RTS output", "BINARY_OUTPUT"},
        {"DTR_OUTPUT", "DTR output", "BINARY_OUTPUT"},
        {"RELAY_OUTPUT", "Relay output", "BINARY_OUTPUT"},
        {"GENERIC_SENSOR", "Generic sensor", nullptr},
        {"ANALOG_SENSOR_INPUT", "Analog sensor input", "GENERIC_SENSOR"},
        {"ANALOG_SENSOR_OUTPUT", "Analog sensor output", "GENERIC_SENSOR"},
        {"METER", "Meter", nullptr},
        {"VIRTUAL_SENSOR", "Virtual Sensor", nullptr},
        {"COUNTER", "Counter", "VIRTUAL_SENSOR"},
    };
    // The rows are added in array order, so UNKNOWN keeps index 0 and the rest follow their
    // position in the table.
    for (const TRow& row : rows) {
        TIoTypeEntry* entry = m_ioTypes.Add(row.key, row.text);
        if (row.base)
            entry->BaseType = m_ioTypes.Find(row.base);
    }
}

// Each derived unit names its base and a power-of-ten exponent relative to it, for example kWh is
// Wh with exponent 3 and uA is A with exponent -6. The precision column is NoPrecision except for
// WLD, LUX and WDT, which fix it.
void TVocabularies::BuildUnits()
{
    struct TRow
    {
        const char* key;
        const char* text;
        const char* base;
        int exponent;
        int precision;
    };
    // Marks rows whose precision the parser takes from the number of decimals in the value text,
    // not from the unit.
    const int none = TUnitEntry::NoPrecision;
    static const TRow rows[] = {
        {UnknownKey, UnknownText, nullptr, 0, none},
        {"C", "\u00B0C", nullptr, 0, none},
        {"F", "\u00B0F", nullptr, 0, none},
        {"K", "K", nullptr, 0, none},
        {"%RH", "%RH", nullptr, 0, none},
        {"V", "V", nullptr, 0, none},
        {"mV", "mV", "V", -3, none},
        {"uV", "\u03BCV", "V", -6, none},
        {"kV", "kV", "V", 3, none},
        {"A", "A", nullptr, 0, none},
        {"mA", "mA", "A", -3, none},
        {"uA", "\u03BCA", "A", -6, none},
        {"s", "", nullptr, 0, none},
        {"p", "Pulses", nullptr, 0, none},
        {"DP C", "DP C", nullptr, 0, none},
        {"Pa", "Pa", nullptr, 0, none},
        {"kPa", "kPa", "Pa", 3, none},
        {"MPa", "MPa", "Pa", 6, none},
        {"WLD", "WLD", nullptr, 0, 0},
        {"W", "W", nullptr, 0, none},
        {"kW", "kW", "W", 3, none},
        {"MW", "MW", "W", 6, none},
        {"Wh", "Wh", nullptr, 0, none},
        {"kWh", "kWh", "Wh", 3, none},
        {"MWh", "MWh", "Wh", 6, none},
        {"J", "J", nullptr, 0, none},
        {"kJ", "kJ", "J", 3, none},
        {"MJ", "MJ", "J", 6, none},
        {"GJ", "GJ", "J", 9, none},
        {"m3", "m3", nullptr, 0, none},
        {"m3/h", "m3/h", nullptr, 0, none},
        {"LUX", "lx", nullptr, 0, 1},
        {"%", "%", nullptr, 0, none},
        {"seconds", "s", nullptr, 0, none},
        {"Ohm", "Ohm", nullptr, 0, none},
        {"mOhm", "mOhm", "Ohm", -3, none},
        {"kOhm", "kOhm", "Ohm", 3, none},
        {"MOhm", "MOhm", "Ohm", 6, none},
        {"m/s", "m/s", nullptr, 0, none},
        {"km/h", "km/h", nullptr, 0, none},
        {"WDT", "WDT", nullptr, 0, 0},
    };
    for (const TRow& row : rows) {
        // In the case-blind units the folded key keeps its first entry: "mOhm" and "MOhm" both
        // fold to "mohm", which stays with mOhm. Lookup("MOHM") therefore misses the exact map and
        // returns mOhm, while "MOhm" itself is still found exactly.
        TUnitEntry* entry = m_units.Add(row.key, row.text);
        if (row.base) {
            // Exact-case lookup: the base keys are spelled as in the table.
            entry->BaseUnit = m_units.Find(row.base);
            entry->Exponent = row.exponent;
        }
        // Set for every row, not only derived ones, so rows without a base still carry their fixed
        // precision or NoPrecision.
        entry->FixedPrecision = row.precision;
    }
}

// The insertion order fixes each mode's index; MANUAL_CONTROL is 1 and LOWER_TRIGGER is 5.
void TVocabularies::BuildOutputModes()
{
    m_outputModes.Add(UnknownKey, UnknownText);
    m_outputModes.Add("MANUAL_CONTROL", "Manual output control");
    m_outputModes.Add("ANY_ALARM", "On if any alarm");
    m_outputModes.Add("EQUAL_TRIGGER", "On if value equal to Trigger");
    m_outputModes.Add("HIGHER_TRIGGER", "On if value higher to Trigger");
    m_outputModes.Add("LOWER_TRIGGER", "On if value lower to Trigger");
}

// Indices follow insertion, so NORMAL is 1 and ALARM_HI is 9; the family tables below refer to
// these entries by key, not by index.
void TVocabularies::BuildStates()
{
    m_states.Add(UnknownKey, UnknownText);
    m_states.Add("NORMAL", "Normal");
    m_states.Add("SENSOR_INVALID", "Sensor invalid");
    m_states.Add("DEVICE_INVALID", "Device invalid");
    m_states.Add("OUT_OF_RANGE", "Out of range");
    m_states.Add("OUT_OF_RANGE_LO", "Out of range (Low)");
    m_states.Add("OUT_OF_RANGE_HI", "Out of range (High)");
    m_states.Add("ALARM", "Alarm active");
    m_states.Add("ALARM_LO", "Alarm active (Low)");
    m_states.Add("ALARM_HI", "Alarm active (Hi)");
}

// DISABLED, ACTIVE_IF_ON, ACTIVE_IF_OFF and ENABLED are picked in different orders by the family
// tables below.
void TVocabularies::BuildAlarmSettings()
{
    m_alarmSettings.Add(UnknownKey, UnknownText);
    m_alarmSettings.Add("DISABLED", "Disabled");
    m_alarmSettings.Add("ACTIVE_IF_ON", "Active if On");
    m_alarmSettings.Add("ACTIVE_IF_OFF", "Active if Off");
    m_alarmSettings.Add("ENABLED", "Enabled");
}

// Each row sets a family's behaviour flags: whether low readings are marked invalid, whether
// precision comes from the unit, whether a MAC or an IMEI identifies the device, and an offset
// added to sensor ids. The UNKNOWN row identifies by MAC, so a device with an unlisted model can
// still pass the identity check.
void TVocabularies::BuildFamilies()
{
    struct TFlags
    {
        const char* key;
        const char* text;
        bool marksInvalid;
        bool precisionFromUnits;
        bool byMac;
        bool byImei;
        int idOffset;
    };
    static const TFlags rows[] = {
        {UnknownKey, UnknownText, false, false, true, false, 0},
        {"KESTRION", "Kestrion family", true, true, true, false, 0},
        {"BRISCA", "Brisca family", true, true, true, false, 0},
        {"ZLM_TALVO", "Zlm-Talvo family", true, true, true, false, 0},
        {"ZLM_PENDRA", "Zlm-Pendra family", false, false, true, false, 0},
        {"ZLM_OSTREL", "Zlm-Ostrel family", false, false, false, true, 0},
        {"CORVANE", "Corvane2 family", false, false, true, false, 214},
    };

    // The fallback types for the output and input tables of every family.
    const TIoTypeEntry* binaryOutput = m_ioTypes.Find("BINARY_OUTPUT");
    const TIoTypeEntry* binaryInput = m_ioTypes.Find("BINARY_INPUT");
    // Find returns const entries, so the writable pointers Add hands out are kept here by key for
    // the second pass that fills the code tables.
    std::map<std::string, TFamilyEntry*> byKey;
    for (const TFlags& row : rows) {
        TFamilyEntry* family = m_families.Add(row.key, row.text);
        byKey[row.key] = family;
        family->MarksInvalidValues = row.marksInvalid;
        family->PrecisionFromUnits = row.precisionFromUnits;
        family->IdentifiesByMac = row.byMac;
        family->IdentifiesByImei = row.byImei;
        family->IdOffset = row.idOffset;
        // Empty tables that answer every code with their fallback.
        family->OutputTypes = {{}, binaryOutput};
        family->InputTypes = {{}, binaryInput};
        family->SensorStates = {{}, m_states.Default()};
        family->InputStates = {{}, m_states.Default()};
        family->OutputModes = {{}, m_outputModes.Default()};
        family->AlarmSettings = {{}, m_alarmSettings.Default()};
        family->AlarmEnables = {{}, m_alarmSettings.Default()};
    }

    // Shared lists, reused by several families; kestrionStates holds UNKNOWN in its fourth
    // position, between ALARM and SENSOR_INVALID.
    const auto kestrionStates = Keys(m_states, {"NORMAL", "OUT_OF_RANGE", "ALARM", UnknownKey, "SENSOR_INVALID"});
    const auto talvoStates =
        Keys(m_states, {"SENSOR_INVALID", "NORMAL", "OUT_OF_RANGE_LO", "OUT_OF_RANGE_HI", "ALARM_LO", "ALARM_HI"});
    const auto pendraStates = Keys(m_states, {"SENSOR_INVALID", "NORMAL", "ALARM"});
    const auto normalAlarm = Keys(m_states, {"NORMAL", "ALARM"});
    const auto kestrionModes =
        Keys(m_outputModes, {"MANUAL_CONTROL", "ANY_ALARM", "EQUAL_TRIGGER", "HIGHER_TRIGGER", "LOWER_TRIGGER"});
    const auto alarmEnables = Keys(m_alarmSettings, {"DISABLED", "ENABLED"});

    // KESTRION and BRISCA share states and output modes but list their alarm settings in different
    // orders and their output types differently.
    TFamilyEntry* kestrion = byKey["KESTRION"];
    kestrion->OutputTypes.Items = Keys(m_ioTypes, {"RELAY_OUTPUT", "RTS_OUTPUT", "DTR_OUTPUT"});
    kestrion->SensorStates.Items = kestrionStates;
    kestrion->InputStates.Items = kestrionStates;
    kestrion->OutputModes.Items = kestrionModes;
    kestrion->AlarmSettings.Items = Keys(m_alarmSettings, {"ACTIVE_IF_ON", "ACTIVE_IF_OFF", "DISABLED"});
    kestrion->AlarmEnables.Items = alarmEnables;

    TFamilyEntry* brisca = byKey["BRISCA"];
    brisca->OutputTypes.Items = Keys(m_ioTypes, {"RELAY_OUTPUT"});
    brisca->InputTypes.Items = Keys(m_ioTypes, {"BINARY_INPUT", "BINARY_INPUT_COUNTER"});
    brisca->SensorStates.Items = kestrionStates;
    brisca->InputStates.Items = kestrionStates;
    brisca->OutputModes.Items = kestrionModes;
    brisca->AlarmSettings.Items = Keys(m_alarmSettings, {"DISABLED", "ACTIVE_IF_OFF", "ACTIVE_IF_ON"});
    brisca->AlarmEnables.Items = alarmEnables;

    // TALVO and OSTREL use the same lists, and neither sets output, input, mode or alarm tables,
    // so those keep the fallbacks set above.
    TFamilyEntry* talvo = byKey["ZLM_TALVO"];
    talvo->SensorStates.Items = talvoStates;
    talvo->InputStates.Items = normalAlarm;

    TFamilyEntry* pendra = byKey["ZLM_PENDRA"];
    pendra->SensorStates.Items = pendraStates;
    pendra->InputStates.Items = pendraStates;

    TFamilyEntry* ostrel = byKey["ZLM_OSTREL"];
    ostrel->SensorStates.Items = talvoStates;
    ostrel->InputStates.Items = normalAlarm;

    // Duplicates are kept, so ALARM fills four of the seven positions; this family's other tables
    // keep their fallbacks.
    byKey["CORVANE"]->SensorStates.Items =
        Keys(m_states, {"SENSOR_INVALID", "ALARM", "NORMAL", "ALARM", "ALARM", "ALARM", "ALARM"});
}

// The table is constructed with the UNKNOWN family before any model is assigned.
void TVocabularies::BuildModels()
{
    m_models = std::make_unique<TModelTable>(m_families.Default());
    struct TRow
    {
        const char* family;
        std::initializer_list<int> models;
    };
    const TRow rows[] = {
        {"KESTRION", {3, 4, 6, 10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 34, 36, 39, 65, 66, 67, 68}},
        {"BRISCA", {2, 15, 16, 17, 40, 69, 75, 76, 77}},
        {"ZLM_TALVO", {33, 43, 51, 52, 70, 78, 91}},
        {"ZLM_PENDRA", {45, 55, 57, 58}},
        {"ZLM_OSTREL", {53, 54}},
        {"CORVANE", {72, 73}},
    };
    for (const TRow& row : rows) {
        // Family keys must match the BuildFamilies rows exactly; a mismatch would assign null.
        const TFamilyEntry* family = m_families.Find(row.family);
        for (int model : row.models)
            m_models->Assign(model, family);
    }
}

} // namespace zlmapi
