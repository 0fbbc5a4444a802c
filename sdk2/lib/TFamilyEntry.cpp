/*
 * Constructs a device family entry; its code tables start empty.
 */
#include "TFamilyEntry.h"

#include <utility>

namespace zlmapi {

TFamilyEntry::TFamilyEntry(int AIndex, std::string AKey, std::string AText)
    : TVocabEntry(AIndex, std::move(AKey), std::move(AText))
{
}

} // namespace zlmapi
