#include "TStorageProfile.h"

const char* TStorageProfile::faultName(Fault fault)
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

bool TStorageProfile::faultByName(const std::string& name, Fault& fault)
{
    for (Fault candidate : {Fault::None, Fault::InvalidScript, Fault::BrokenImage}) {
        if (name == faultName(candidate)) {
            fault = candidate;
            return true;
        }
    }
    return false;
}
