#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zlmapi {

// Entries in index order and a key map. The first entry inserted under a key keeps it.
// A case-blind vocabulary (the units) still prefers an exact-case match, so that keys
// differing only in case (mOhm, MOhm) both stay reachable.
template<class TEntry>
class TVocabulary
{
public:
    explicit TVocabulary(bool ACaseBlindKeys = false) : m_caseBlind(ACaseBlindKeys) {}

    // Appends an entry with the next index; index 0 is the default "UNKNOWN".
    TEntry* Add(const std::string& AKey, std::string AText)
    {
        const int index = static_cast<int>(m_entries.size());
        m_entries.push_back(std::make_unique<TEntry>(index, AKey, std::move(AText)));
        TEntry* entry = m_entries.back().get();
        m_exact.emplace(AKey, entry);
        if (m_caseBlind)
            m_folded.emplace(Fold(AKey), entry);
        return entry;
    }

    // The entry under a key, or null.
    const TEntry* Find(const std::string& AKey) const
    {
        auto it = m_exact.find(AKey);
        if (it != m_exact.end())
            return it->second;
        if (m_caseBlind) {
            it = m_folded.find(Fold(AKey));
            if (it != m_folded.end())
                return it->second;
        }
        return nullptr;
    }

    // The entry under a key, or the default.
    const TEntry* Lookup(const std::string& AKey) const
    {
        const TEntry* entry = Find(AKey);
        return entry ? entry : Default();
    }

    const TEntry* Default() const { return m_entries.front().get(); }

    const TEntry* At(int AIndex) const
    {
        if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= m_entries.size())
            return nullptr;
        return m_entries[static_cast<std::size_t>(AIndex)].get();
    }

    int Count() const { return static_cast<int>(m_entries.size()); }

private:
    static std::string Fold(std::string AKey)
    {
        for (char& c : AKey) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return AKey;
    }

    bool m_caseBlind;
    std::vector<std::unique_ptr<TEntry>> m_entries;
    std::map<std::string, const TEntry*> m_exact;
    std::map<std::string, const TEntry*> m_folded;
};

} // namespace zlmapi
