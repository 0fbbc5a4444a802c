#pragma once

#include "TVocabEntry.h"

namespace zlmapi {

// An IO type; derived types (a relay output, a counting input) name the type they refine.
class TIoTypeEntry : public TVocabEntry
{
public:
    TIoTypeEntry(int AIndex, std::string AKey, std::string AText);

    // The type this one refines, or the entry itself.
    const TIoTypeEntry* BaseType;
};

} // namespace zlmapi
