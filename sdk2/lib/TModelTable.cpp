/*
 * Maps device model numbers 0 to 91 to family entries, with every slot starting at the default.
 */
#include "TModelTable.h"

namespace zlmapi {

TModelTable::TModelTable(const TFamilyEntry* ADefault) : m_default(ADefault)
{
    m_families.fill(ADefault);
}

void TModelTable::Assign(int AModel, const TFamilyEntry* AFamily)
{
    if (AModel >= 0 && AModel < Size)
        m_families[static_cast<std::size_t>(AModel)] = AFamily;
}

const TFamilyEntry* TModelTable::Family(int AModel) const
{
    // Negative or too-large numbers, such as 92, get the default.
    if (AModel < 0 || AModel >= Size)
        return m_default;
    return m_families[static_cast<std::size_t>(AModel)];
}

} // namespace zlmapi
