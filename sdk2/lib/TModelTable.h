#pragma once

#include <array>

namespace zlmapi {

class TFamilyEntry;

// Device model number -> family. Numbers outside the table give the default family.
class TModelTable
{
public:
    static constexpr int Size = 92;

    explicit TModelTable(const TFamilyEntry* ADefault);

    void Assign(int AModel, const TFamilyEntry* AFamily);
    const TFamilyEntry* Family(int AModel) const;

private:
    const TFamilyEntry* m_default;
    std::array<const TFamilyEntry*, Size> m_families;
};

} // namespace zlmapi
