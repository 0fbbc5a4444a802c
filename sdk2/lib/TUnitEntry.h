#pragma once

#include "TVocabEntry.h"

namespace zlmapi {

// A unit as a device writes it (Key) with its display symbol (Text).
class TUnitEntry : public TVocabEntry
{
public:
    static constexpr int NoPrecision = -999;

    TUnitEntry(int AIndex, std::string AKey, std::string AText);

    // The unit this one scales (kV scales V by 10^3), or the entry itself with exponent 0.
    const TUnitEntry* BaseUnit;
    int Exponent;
    // Decimal exponent used for display, or NoPrecision.
    int FixedPrecision;
};

} // namespace zlmapi
