#pragma once

#include <vector>

namespace zlmapi {

// Translates a device's numeric code into a vocabulary entry; codes outside the table
// give the table's fallback.
template<class TEntry>
class TCodeTable
{
public:
    TCodeTable() = default;
    TCodeTable(std::vector<const TEntry*> AItems, const TEntry* AFallback)
        : Items(std::move(AItems)), Fallback(AFallback)
    {
    }

    const TEntry* At(int ACode) const
    {
        if (ACode < 0 || static_cast<std::size_t>(ACode) >= Items.size())
            return Fallback;
        return Items[static_cast<std::size_t>(ACode)];
    }

    int Count() const { return static_cast<int>(Items.size()); }

    std::vector<const TEntry*> Items;
    const TEntry* Fallback = nullptr;
};

} // namespace zlmapi
