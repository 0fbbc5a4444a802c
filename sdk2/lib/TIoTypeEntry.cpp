/*
 * Constructs an IO type that is its own base type unless BaseType is later reassigned.
 */
#include "TIoTypeEntry.h"

#include <utility>

namespace zlmapi {

TIoTypeEntry::TIoTypeEntry(int AIndex, std::string AKey, std::string AText)
    : TVocabEntry(AIndex, std::move(AKey), std::move(AText)), BaseType(this)
{
}

} // namespace zlmapi
