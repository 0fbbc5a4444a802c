#pragma once

#include "TFamilyEntry.h"
#include "TIoTypeEntry.h"
#include "TModelTable.h"
#include "TUnitEntry.h"
#include "TVocabEntry.h"
#include "TVocabulary.h"

#include <memory>
#include <string>

namespace zlmapi {

// Every vocabulary of the device model: IO types, units, output modes, states, alarm
// settings, families with their code tables, and the model table. Built once and kept
// for the life of the process; entries are handed out as stable const pointers.
class TVocabularies
{
public:
    // Builds the tables. Safe to call from any thread and any number of times; the
    // XML client's layer initialisation calls it after xmlInitParser.
    static void Init();
    // The tables, built on first use if Init() has not run yet.
    static const TVocabularies& Get();

    const TVocabulary<TIoTypeEntry>& IoTypes() const { return m_ioTypes; }
    const TVocabulary<TUnitEntry>& Units() const { return m_units; }
    const TVocabulary<TVocabEntry>& OutputModes() const { return m_outputModes; }
    const TVocabulary<TVocabEntry>& States() const { return m_states; }
    const TVocabulary<TVocabEntry>& AlarmSettings() const { return m_alarmSettings; }
    const TVocabulary<TFamilyEntry>& Families() const { return m_families; }
    const TModelTable& Models() const { return *m_models; }

    // The unit a device names, case ignored (an exact-case match first), or "UNKNOWN".
    const TUnitEntry* Unit(const std::string& AKey) const { return m_units.Lookup(AKey); }
    const TFamilyEntry* FamilyOfModel(int AModel) const { return m_models->Family(AModel); }

private:
    TVocabularies();
    void BuildIoTypes();
    void BuildUnits();
    void BuildOutputModes();
    void BuildStates();
    void BuildAlarmSettings();
    void BuildFamilies();
    void BuildModels();

    TVocabulary<TIoTypeEntry> m_ioTypes;
    TVocabulary<TUnitEntry> m_units;
    TVocabulary<TVocabEntry> m_outputModes;
    TVocabulary<TVocabEntry> m_states;
    TVocabulary<TVocabEntry> m_alarmSettings;
    TVocabulary<TFamilyEntry> m_families;
    std::unique_ptr<TModelTable> m_models;
};

} // namespace zlmapi
