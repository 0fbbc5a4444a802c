/*
 * Maps the three storage faults to their scenario names and back; faultByName returns false and
 * leaves fault untouched for any other name.
 */
#include "TStorageSpec.h"

const char* TStorageSpec::faultName(Fault fault)
{
    switch (fault) {
    case Fault::InvalidScript:
        return "invalid-script";
    case Fault::BrokenImage:
        return "broken-image";
    case Fault::None:
        break;
    }
    return "none";
}

bool TStorageSpec::faultByName(const std::string& name, Fault& fault)
{
    for (Fault candidate : {Fault::None, Fault::InvalidScript, Fault::BrokenImage}) {
        if (name == faultName(candidate)) {
            fault = candidate;
            return true;
        }
    }
    return false;
}
