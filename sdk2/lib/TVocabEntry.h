#pragma once

#include <string>

namespace zlmapi {

// One word of a vocabulary (alarm settings, output modes, states, and the base of the
// richer entries). Index 0 of every vocabulary is "UNKNOWN" / "-", its default.
class TVocabEntry
{
public:
    TVocabEntry(int AIndex, std::string AKey, std::string AText);
    virtual ~TVocabEntry();

    int Index;
    std::string Key;
    std::string Text;
};

} // namespace zlmapi
