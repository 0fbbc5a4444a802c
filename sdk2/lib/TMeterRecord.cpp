/*
 * Defines the meter record constructor, which only stores the given identifier.
 */
#include "TMeterRecord.h"

namespace zlmapi {

TMeterRecord::TMeterRecord(int AId) : Id(AId) {}

} // namespace zlmapi
