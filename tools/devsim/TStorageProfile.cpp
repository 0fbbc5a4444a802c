/*
 * Maps each storage fault to its scenario name and back; faultByName tries every fault, so the
 * names it accepts are exactly those faultName returns.
 */
#include "TStorageProfile.h"

const char* TStorageProfile::faultName(Fault fault)
{
    switch (fault) {
    case Fault::InvalidScript:
        return "invalid-script";
    case Fault::BrokenImage:
        return "broken-image";
    case Fault::BomScript:
        return "bom-script";
    case Fault::StallImage:
        return "stall-image";
    case Fault::None:
        break;
    }
    return "none";
}

// An unknown name returns false and leaves fault untouched; "none" yields Fault::None.
bool TStorageProfile::faultByName(const std::string& name, Fault& fault)
{
    for (Fault candidate :
         {Fault::None, Fault::InvalidScript, Fault::BrokenImage, Fault::BomScript, Fault::StallImage}) {
        if (name == faultName(candidate)) {
            fault = candidate;
            return true;
        }
    }
    return false;
}
