/*
 * Checks the shared TVocabularies object: every vocabulary's entries in index order with their
 * keys and texts, the base type of each I/O type, and the base, exponent and fixed precision of
 * each unit. It also covers unit lookup that ignores ASCII case against exact lookup elsewhere,
 * the flags and numeric code tables of each family, and the table from model number to family. It
 * also checks that concurrent Init calls build a single object and that new device, entry and
 * meter records point at each vocabulary's default entry. Most tables are written out row by row,
 * so adding or reordering an entry means updating the matching rows and counts here.
 */
#include "TDeviceRecord.h"
#include "TVocabularies.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using zlmapi::TUnitEntry;
using zlmapi::TVocabEntry;
using zlmapi::TVocabularies;

namespace {

// One expected entry, listed at the position whose index it must have.
struct TWord
{
    const char* key;
    const char* text;
};

// Checks the count first. Then, for each entry, checks that its Index equals its position, that
// its key and text match, and that Find on its key returns that same pointer, so a duplicate key
// makes one of the two fail. Default must be entry 0, so the first word listed is the fallback.
template<class TEntry>
void ExpectWords(const zlmapi::TVocabulary<TEntry>& AVocabulary, const std::vector<TWord>& AWords)
{
    // ASSERT returns from the helper on a count mismatch, before AWords could be read past its
    // end.
    ASSERT_EQ(AVocabulary.Count(), static_cast<int>(AWords.size()));
    for (int i = 0; i < AVocabulary.Count(); ++i) {
        const TEntry* entry = AVocabulary.At(i);
        EXPECT_EQ(entry->Index, i);
        EXPECT_EQ(entry->Key, AWords[i].key);
        EXPECT_EQ(entry->Text, AWords[i].text);
        EXPECT_EQ(AVocabulary.Find(entry->Key), entry) << entry->Key;
    }
    EXPECT_EQ(AVocabulary.Default(), AVocabulary.At(0));
}

const TVocabularies& V()
{
    return TVocabularies::Get();
}

} // namespace

// Each list starts with UNKNOWN and the text -, the default every vocabulary falls back to.
TEST(Vocabularies, WordsInIndexOrder)
{
    ExpectWords(V().AlarmSettings(), {{"UNKNOWN", "-"},
                                      {"DISABLED", "Disabled"},
                                      {"ACTIVE_IF_ON", "Active if On"},
                                      {"ACTIVE_IF_OFF", "Active if Off"},
                                      {"ENABLED", "Enabled"}});
    ExpectWords(V().OutputModes(), {{"UNKNOWN", "-"},
                                    {"MANUAL_CONTROL", "Manual output control"},
                                    {"ANY_ALARM", "On if any alarm"},
                                    {"EQUAL_TRIGGER", "On if value equal to Trigger"},
                                    {"HIGHER_TRIGGER", "On if value higher to Trigger"},
                                    {"LOWER_TRIGGER", "On if value lower to Trigger"}});
    ExpectWords(V().States(), {{"UNKNOWN", "-"},
                               {"NORMAL", "Normal"},
                               {"SENSOR_INVALID", "Sensor invalid"},
                               {"DEVICE_INVALID", "Device invalid"},
                               {"OUT_OF_RANGE", "Out of range"},
                               {"OUT_OF_RANGE_LO", "Out of range (Low)"},
                               {"OUT_OF_RANGE_HI", "Out of range (High)"},
                               {"ALARM", "Alarm active"},
                               {"ALARM_LO", "Alarm active (Low)"},
                               {"ALARM_HI", "Alarm active (Hi)"}});
    ExpectWords(V().Families(), {{"UNKNOWN", "-"},
                                 {"KESTRION", "Kestrion family"},
                                 {"BRISCA", "Brisca family"},
                                 {"ZLM_TALVO", "Zlm-Talvo family"},
                                 {"ZLM_PENDRA", "Zlm-Pendra family"},
                                 {"ZLM_OSTREL", "Zlm-Ostrel family"},
                                 {"CORVANE", "Corvane2 family"}});
}

// Base types are their own base, and each derived type points at one of them: RELAY_OUTPUT at
// BINARY_OUTPUT, and COUNTER at VIRTUAL_SENSOR.
TEST(Vocabularies, IoTypesAndTheirBases)
{
    const struct
    {
        const char* key;
        const char* text;
        const char* base;
    } rows[] = {
        {"UNKNOWN", "-", "UNKNOWN"},
        {"BINARY_INPUT", "Binary input", "BINARY_INPUT"},
        {"BINARY_INPUT_COUNTER", "Binary input with counter", "BINARY_INPUT"},
        {"BINARY_OUTPUT", "Binary output", "BINARY_OUTPUT"},
        {"RTS_OUTPUT", "RTS output", "BINARY_OUTPUT"},
        {"DTR_OUTPUT", "DTR output", "BINARY_OUTPUT"},
        {"RELAY_OUTPUT", "Relay output", "BINARY_OUTPUT"},
        {"GENERIC_SENSOR", "Generic sensor", "GENERIC_SENSOR"},
        {"ANALOG_SENSOR_INPUT", "Analog sensor input", "GENERIC_SENSOR"},
        {"ANALOG_SENSOR_OUTPUT", "Analog sensor output", "GENERIC_SENSOR"},
        {"METER", "Meter", "METER"},
        {"VIRTUAL_SENSOR", "Virtual Sensor", "VIRTUAL_SENSOR"},
        {"COUNTER", "Counter", "VIRTUAL_SENSOR"},
    };
    // The count is asserted first, so the loop never indexes past the 13 rows.
    ASSERT_EQ(V().IoTypes().Count(), 13);
    for (int i = 0; i < 13; ++i) {
        const zlmapi::TIoTypeEntry* type = V().IoTypes().At(i);
        EXPECT_EQ(type->Index, i);
        EXPECT_EQ(type->Key, rows[i].key);
        EXPECT_EQ(type->Text, rows[i].text);
        EXPECT_EQ(type->BaseType->Key, rows[i].base) << rows[i].key;
    }
}

// Exponent follows the metric prefix against the base unit, as in mV -3, kV 3 and GJ 9. Only WLD
// and WDT have fixed precision 0, and LUX has 1; all others carry NoPrecision.
TEST(Vocabularies, Units)
{
    const int none = TUnitEntry::NoPrecision;
    const struct
    {
        const char* key;
        const char* text;
        const char* base;
        int exponent;
        int precision;
    } rows[] = {
        {"UNKNOWN", "-", "UNKNOWN", 0, none},
        {"C", "\u00B0C", "C", 0, none},
        {"F", "\u00B0F", "F", 0, none},
        {"K", "K", "K", 0, none},
        {"%RH", "%RH", "%RH", 0, none},
        {"V", "V", "V", 0, none},
        {"mV", "mV", "V", -3, none},
        {"uV", "\u03BCV", "V", -6, none},
        {"kV", "kV", "V", 3, none},
        {"A", "A", "A", 0, none},
        {"mA", "mA", "A", -3, none},
        {"uA", "\u03BCA", "A", -6, none},
        {"s", "", "s", 0, none},
        {"p", "Pulses", "p", 0, none},
        {"DP C", "DP C", "DP C", 0, none},
        {"Pa", "Pa", "Pa", 0, none},
        {"kPa", "kPa", "Pa", 3, none},
        {"MPa", "MPa", "Pa", 6, none},
        {"WLD", "WLD", "WLD", 0, 0},
        {"W", "W", "W", 0, none},
        {"kW", "kW", "W", 3, none},
        {"MW", "MW", "W", 6, none},
        {"Wh", "Wh", "Wh", 0, none},
        {"kWh", "kWh", "Wh", 3, none},
        {"MWh", "MWh", "Wh", 6, none},
        {"J", "J", "J", 0, none},
        {"kJ", "kJ", "J", 3, none},
        {"MJ", "MJ", "J", 6, none},
        {"GJ", "GJ", "J", 9, none},
        {"m3", "m3", "m3", 0, none},
        {"m3/h", "m3/h", "m3/h", 0, none},
        {"LUX", "lx", "LUX", 0, 1},
        {"%", "%", "%", 0, none},
        {"seconds", "s", "seconds", 0, none},
        {"Ohm", "Ohm", "Ohm", 0, none},
        {"mOhm", "mOhm", "Ohm", -3, none},
        {"kOhm", "kOhm", "Ohm", 3, none},
        {"MOhm", "MOhm", "Ohm", 6, none},
        {"m/s", "m/s", "m/s", 0, none},
        {"km/h", "km/h", "km/h", 0, none},
        {"WDT", "WDT", "WDT", 0, 0},
    };
    // The loop bound and the rows must change together with this count of 41.
    ASSERT_EQ(V().Units().Count(), 41);
    for (int i = 0; i < 41; ++i) {
        const TUnitEntry* unit = V().Units().At(i);
        EXPECT_EQ(unit->Index, i);
        EXPECT_EQ(unit->Key, rows[i].key);
        EXPECT_EQ(unit->Text, rows[i].text);
        EXPECT_EQ(unit->BaseUnit->Key, rows[i].base) << rows[i].key;
        EXPECT_EQ(unit->Exponent, rows[i].exponent) << rows[i].key;
        EXPECT_EQ(unit->FixedPrecision, rows[i].precision) << rows[i].key;
    }
}

// Unit keys ignore ASCII case; an exact-case match wins, so mOhm and MOhm both stay
// reachable, and among case-blind matches the first unit built wins.
TEST(Vocabularies, UnitLookup)
{
    // Worked cases: C is an exact key and gives 1, and c matches it only case-blindly, also giving
    // 1. MOhm is exact and gives 37, while MOHM and mohm match both mOhm (35) and MOhm (37)
    // case-blindly and take 35, the one built first. Display texts such as those of C and uV are
    // not keys and nothing is trimmed, so they, the empty string and " C" all land on 0, the
    // default.
    const struct
    {
        const char* text;
        int index;
    } cases[] = {
        {"C", 1},     {"c", 1},    {"\u00B0C", 0}, {"uv", 7},    {"UV", 7},      {"\u03BCV", 0},
        {"S", 12},    {"s", 12},   {"lux", 31},    {"mOhm", 35}, {"MOhm", 37},   {"MOHM", 35},
        {"mohm", 35}, {"kwh", 23}, {"", 0},        {" C", 0},    {"UNKNOWN", 0}, {"unknown", 0},
    };
    // Unit's result is dereferenced directly, so a miss must yield the default entry rather than
    // null.
    for (const auto& item : cases)
        EXPECT_EQ(V().Unit(item.text)->Index, item.index) << item.text;
}

// Other vocabularies match keys exactly.
TEST(Vocabularies, ExactKeys)
{
    // Find gives null on a miss and Lookup gives the default. At gives null at -1 and at 10, one
    // past the ten states.
    EXPECT_EQ(V().States().Find("normal"), nullptr);
    EXPECT_EQ(V().IoTypes().Find("binary_input"), nullptr);
    EXPECT_EQ(V().Families().Find("Kestrion"), nullptr);
    EXPECT_EQ(V().States().Lookup("normal"), V().States().Default());
    EXPECT_EQ(V().States().At(10), nullptr);
    EXPECT_EQ(V().States().At(-1), nullptr);
}

// IdentifiesByMac and IdentifiesByImei are exclusive in every row here, and only one family has a
// non-zero IdOffset.
TEST(Vocabularies, FamilyFlags)
{
    const struct
    {
        const char* key;
        bool marksInvalid;
        bool precisionFromUnits;
        bool byMac;
        bool byImei;
        int idOffset;
    } rows[] = {
        {"UNKNOWN", false, false, true, false, 0},    {"KESTRION", true, true, true, false, 0},
        {"BRISCA", true, true, true, false, 0},       {"ZLM_TALVO", true, true, true, false, 0},
        {"ZLM_PENDRA", false, false, true, false, 0}, {"ZLM_OSTREL", false, false, false, true, 0},
        {"CORVANE", false, false, true, false, 214},
    };
    for (const auto& row : rows) {
        const zlmapi::TFamilyEntry* family = V().Families().Find(row.key);
        // ASSERT ends the test on a missing key before the null pointer is used.
        ASSERT_NE(family, nullptr) << row.key;
        EXPECT_EQ(family->MarksInvalidValues, row.marksInvalid) << row.key;
        EXPECT_EQ(family->PrecisionFromUnits, row.precisionFromUnits) << row.key;
        EXPECT_EQ(family->IdentifiesByMac, row.byMac) << row.key;
        EXPECT_EQ(family->IdentifiesByImei, row.byImei) << row.key;
        EXPECT_EQ(family->IdOffset, row.idOffset) << row.key;
    }
}

// Each family's code tables, code by code, up to one past the end and below 0.
TEST(Vocabularies, CodeTables)
{
    using TTableOf = const TVocabEntry* (zlmapi::TFamilyEntry::*)(int) const;
    // Each keys list starts at code -1 and ends one past the table, and both ends give UNKNOWN.
    // Codes inside a table can also give UNKNOWN, and several codes can share one entry. In the
    // first case, code 0 gives NORMAL, 1 OUT_OF_RANGE, 2 ALARM, 3 UNKNOWN, 4 SENSOR_INVALID, and
    // 5, past the end, UNKNOWN. A list of just two UNKNOWNs means an empty table, where code 0 is
    // already past the end.
    const struct
    {
        const char* family;
        TTableOf table;
        const char* name;
        std::vector<const char*> keys; // codes -1, 0, 1, ...; the last one is past the end
    } cases[] = {
        {"KESTRION",
         &zlmapi::TFamilyEntry::SensorState,
         "sensor states",
         {"UNKNOWN", "NORMAL", "OUT_OF_RANGE", "ALARM", "UNKNOWN", "SENSOR_INVALID", "UNKNOWN"}},
        {"BRISCA",
         &zlmapi::TFamilyEntry::InputState,
         "input states",
         {"UNKNOWN", "NORMAL", "OUT_OF_RANGE", "ALARM", "UNKNOWN", "SENSOR_INVALID", "UNKNOWN"}},
        {"ZLM_TALVO",
         &zlmapi::TFamilyEntry::SensorState,
         "sensor states",
         {"UNKNOWN", "SENSOR_INVALID", "NORMAL", "OUT_OF_RANGE_LO", "OUT_OF_RANGE_HI", "ALARM_LO", "ALARM_HI",
          "UNKNOWN"}},
        {"ZLM_TALVO", &zlmapi::TFamilyEntry::InputState, "input states", {"UNKNOWN", "NORMAL", "ALARM", "UNKNOWN"}},
        {"ZLM_PENDRA",
         &zlmapi::TFamilyEntry::SensorState,
         "sensor states",
         {"UNKNOWN", "SENSOR_INVALID", "NORMAL", "ALARM", "UNKNOWN"}},
        {"ZLM_PENDRA",
         &zlmapi::TFamilyEntry::InputState,
         "input states",
         {"UNKNOWN", "SENSOR_INVALID", "NORMAL", "ALARM", "UNKNOWN"}},
        {"ZLM_OSTREL",
         &zlmapi::TFamilyEntry::SensorState,
         "sensor states",
         {"UNKNOWN", "SENSOR_INVALID", "NORMAL", "OUT_OF_RANGE_LO", "OUT_OF_RANGE_HI", "ALARM_LO", "ALARM_HI",
          "UNKNOWN"}},
        {"ZLM_OSTREL", &zlmapi::TFamilyEntry::InputState, "input states", {"UNKNOWN", "NORMAL", "ALARM", "UNKNOWN"}},
        {"CORVANE",
         &zlmapi::TFamilyEntry::SensorState,
         "sensor states",
         {"UNKNOWN", "SENSOR_INVALID", "ALARM", "NORMAL", "ALARM", "ALARM", "ALARM", "ALARM", "UNKNOWN"}},
        {"CORVANE", &zlmapi::TFamilyEntry::InputState, "input states", {"UNKNOWN", "UNKNOWN"}},
        {"KESTRION",
         &zlmapi::TFamilyEntry::OutputMode,
         "output modes",
         {"UNKNOWN", "MANUAL_CONTROL", "ANY_ALARM", "EQUAL_TRIGGER", "HIGHER_TRIGGER", "LOWER_TRIGGER", "UNKNOWN"}},
        {"BRISCA",
         &zlmapi::TFamilyEntry::OutputMode,
         "output modes",
         {"UNKNOWN", "MANUAL_CONTROL", "ANY_ALARM", "EQUAL_TRIGGER", "HIGHER_TRIGGER", "LOWER_TRIGGER", "UNKNOWN"}},
        {"ZLM_TALVO", &zlmapi::TFamilyEntry::OutputMode, "output modes", {"UNKNOWN", "UNKNOWN"}},
        {"KESTRION",
         &zlmapi::TFamilyEntry::AlarmSetting,
         "alarm settings",
         {"UNKNOWN", "ACTIVE_IF_ON", "ACTIVE_IF_OFF", "DISABLED", "UNKNOWN"}},
        {"BRISCA",
         &zlmapi::TFamilyEntry::AlarmSetting,
         "alarm settings",
         {"UNKNOWN", "DISABLED", "ACTIVE_IF_OFF", "ACTIVE_IF_ON", "UNKNOWN"}},
        {"CORVANE", &zlmapi::TFamilyEntry::AlarmSetting, "alarm settings", {"UNKNOWN", "UNKNOWN"}},
        {"KESTRION",
         &zlmapi::TFamilyEntry::AlarmEnable,
         "alarm enables",
         {"UNKNOWN", "DISABLED", "ENABLED", "UNKNOWN"}},
        {"BRISCA", &zlmapi::TFamilyEntry::AlarmEnable, "alarm enables", {"UNKNOWN", "DISABLED", "ENABLED", "UNKNOWN"}},
        {"ZLM_PENDRA", &zlmapi::TFamilyEntry::AlarmEnable, "alarm enables", {"UNKNOWN", "UNKNOWN"}},
    };
    // Find is not null-checked here; FamilyFlags asserts that each of these keys exists.
    for (const auto& item : cases) {
        const zlmapi::TFamilyEntry* family = V().Families().Find(item.family);
        for (std::size_t i = 0; i < item.keys.size(); ++i) {
            // Subtracting 1 maps keys[0] to code -1.
            const int code = static_cast<int>(i) - 1;
            // The result is dereferenced, so a table must return an entry, never null, for any
            // code including -1.
            EXPECT_EQ((family->*item.table)(code)->Key, item.keys[i]) << item.family << " " << item.name << " " << code;
        }
    }
}

// Type tables fall back to a base type, not UNKNOWN: outputs fall back to BINARY_OUTPUT and inputs
// to BINARY_INPUT. In the fourth case, code 1 gives BINARY_INPUT_COUNTER, while -1, 0 and 2 give
// BINARY_INPUT.
TEST(Vocabularies, TypeCodeTables)
{
    const struct
    {
        const char* family;
        bool output;
        std::vector<const char*> keys; // codes -1, 0, 1, ...
    } cases[] = {
        {"KESTRION", true, {"BINARY_OUTPUT", "RELAY_OUTPUT", "RTS_OUTPUT", "DTR_OUTPUT", "BINARY_OUTPUT"}},
        {"BRISCA", true, {"BINARY_OUTPUT", "RELAY_OUTPUT", "BINARY_OUTPUT"}},
        {"CORVANE", true, {"BINARY_OUTPUT", "BINARY_OUTPUT"}},
        {"BRISCA", false, {"BINARY_INPUT", "BINARY_INPUT", "BINARY_INPUT_COUNTER", "BINARY_INPUT"}},
        {"KESTRION", false, {"BINARY_INPUT", "BINARY_INPUT", "BINARY_INPUT"}},
    };
    for (const auto& item : cases) {
        const zlmapi::TFamilyEntry* family = V().Families().Find(item.family);
        for (std::size_t i = 0; i < item.keys.size(); ++i) {
            const int code = static_cast<int>(i) - 1;
            // output chooses which of the family's two type tables is read.
            const auto* type = item.output ? family->OutputType(code) : family->InputType(code);
            EXPECT_EQ(type->Key, item.keys[i]) << item.family << " " << code;
        }
    }
}

// The family "UNKNOWN" has no tables at all.
TEST(Vocabularies, UnknownFamilyTablesAreEmpty)
{
    // Default() is entry 0, UNKNOWN. Summing the seven counts makes any non-empty table fail this
    // one check.
    const zlmapi::TFamilyEntry* family = V().Families().Default();
    EXPECT_EQ(family->OutputTypes.Count() + family->InputTypes.Count() + family->SensorStates.Count() +
                  family->InputStates.Count() + family->OutputModes.Count() + family->AlarmSettings.Count() +
                  family->AlarmEnables.Count(),
              0);
}

// Expects every model from 0 to 91 and a few outside that range, and anything not listed under a
// family must give UNKNOWN. A model above 91 needs the loop bound raised too.
TEST(Vocabularies, ModelTable)
{
    const std::map<std::string, std::vector<int>> families = {
        {"KESTRION", {3, 4, 6, 10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 34, 36, 39, 65, 66, 67, 68}},
        {"BRISCA", {2, 15, 16, 17, 40, 69, 75, 76, 77}},
        {"ZLM_TALVO", {33, 43, 51, 52, 70, 78, 91}},
        {"ZLM_PENDRA", {45, 55, 57, 58}},
        {"ZLM_OSTREL", {53, 54}},
        {"CORVANE", {72, 73}},
    };
    std::map<int, std::string> expected;
    for (int model = 0; model < 92; ++model)
        expected[model] = "UNKNOWN";
    // std::map walks the families alphabetically, so a model listed under two families would be
    // expected as the later key.
    for (const auto& family : families) {
        for (int model : family.second)
            expected[model] = family.first;
    }
    // Negative values, values just past the table and the int extremes must also give UNKNOWN.
    for (int model : {INT_MIN, -1, 92, 93, INT_MAX})
        expected[model] = "UNKNOWN";
    for (const auto& item : expected)
        EXPECT_EQ(V().FamilyOfModel(item.first)->Key, item.second) << item.first;
}

// Eight threads race through Init and Get, and all must see one address. The later Init on the
// main thread must keep that object, and the unit count must still be 41.
TEST(Vocabularies, BuiltOnceAcrossThreads)
{
    std::vector<const TVocabularies*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value and each thread writes only its own slot of seen, so the writes
        // never overlap. join makes them visible before the checks.
        threads.emplace_back([&seen, i] {
            TVocabularies::Init();
            seen[i] = &TVocabularies::Get();
        });
    }
    for (auto& thread : threads)
        thread.join();
    TVocabularies::Init();
    EXPECT_EQ(std::set<const TVocabularies*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &TVocabularies::Get());
    EXPECT_EQ(V().Units().Count(), 41);
}

// Defaults are compared by pointer, so record fields must point at the singleton's own default
// entries, not copies.
TEST(Records, Defaults)
{
    const zlmapi::TDeviceRecord device;
    EXPECT_EQ(device.Family, V().Families().Default());
    EXPECT_EQ(device.Uptime, -1);
    EXPECT_EQ(device.ReadTime, 0);
    EXPECT_TRUE(device.Entries.empty());
    EXPECT_TRUE(device.Meters.empty());

    const zlmapi::TIoEntry entry;
    EXPECT_EQ(entry.Id, 0);
    EXPECT_EQ(entry.Unit, V().Units().Default());
    EXPECT_EQ(entry.Type, V().IoTypes().Default());
    EXPECT_EQ(entry.State, V().States().Default());
    EXPECT_EQ(entry.OutputMode, V().OutputModes().Default());
    EXPECT_EQ(entry.AlarmSetting, V().AlarmSettings().Default());
    EXPECT_EQ(entry.Family, V().Families().Default());
    EXPECT_EQ(entry.Counter, -1);
    EXPECT_EQ(entry.Resistance, -1);
    // The default Format is a printf pattern with no decimals.
    EXPECT_EQ(entry.Format, "%.0f");
    EXPECT_EQ(entry.Meter, nullptr);

    const zlmapi::TMeterRecord meter;
    EXPECT_EQ(meter.Id, 0);
    EXPECT_EQ(meter.Name, "");
}
