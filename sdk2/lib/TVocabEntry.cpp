/*
 * Defines the entry's constructor, which moves the key and text into place, and its defaulted
 * virtual destructor.
 */
#include "TVocabEntry.h"

#include <utility>

namespace zlmapi {

TVocabEntry::TVocabEntry(int AIndex, std::string AKey, std::string AText)
    : Index(AIndex), Key(std::move(AKey)), Text(std::move(AText))
{
}

TVocabEntry::~TVocabEntry() = default;

} // namespace zlmapi
