/*
 * A new unit is its own base, with exponent 0 and no fixed precision.
 */
#include "TUnitEntry.h"

#include <utility>

namespace zlmapi {

TUnitEntry::TUnitEntry(int AIndex, std::string AKey, std::string AText)
    : TVocabEntry(AIndex, std::move(AKey), std::move(AText)), BaseUnit(this), Exponent(0), FixedPrecision(NoPrecision)
{
}

} // namespace zlmapi
