/*
 * Holds the fixed table of device families and maps model numbers to them. families builds the
 * list once, on first use, and keeps it for the program's life, so the references and pointers
 * from all, byKey, byModel and unknown stay valid. byModel goes from a model number to a key
 * through familyKeyOfModel, then to the entry through byKey.
 */
#include "TFamilyInfo.h"

namespace {

const std::vector<TFamilyInfo>& families()
{
    // Fields follow the header's order: key, text, name prefix, default model, upload path, script
    // name, IMEI flag, shape. UNKNOWN must stay first for unknown().
    static const std::vector<TFamilyInfo> list = {
        {"UNKNOWN", "-", "Device", 7, "/upgrade.cgi", "unknown", false, TFamilyInfo::Shape::Kestrion},
        {"KESTRION", "Kestrion family", "Kestrion", 3, "/upgrade.cgi", "kestrion", false, TFamilyInfo::Shape::Kestrion},
        {"BRISCA", "Brisca family", "Brisca", 2, "/upgrade.cgi", "brisca", false, TFamilyInfo::Shape::Brisca},
        {"ZLM_TALVO", "Zlm-Talvo family", "Talvo", 33, "/fwupload.cgi", "zlm-talvo", false, TFamilyInfo::Shape::Talvo},
        {"ZLM_PENDRA", "Zlm-Pendra family", "Pendra", 45, "/fwupload.cgi", "zlm-pendra", false,
         TFamilyInfo::Shape::Pendra},
        {"ZLM_OSTREL", "Zlm-Ostrel family", "Ostrel", 53, "/fw/update", "zlm-ostrel", true, TFamilyInfo::Shape::Ostrel},
        {"CORVANE", "Corvane2 family", "Corvane", 72, "/upload.cgi", "corvane2", false, TFamilyInfo::Shape::Corvane},
    };
    return list;
}

// Model numbers 0..91 and their families, as the devices' readers map them.
const char* familyKeyOfModel(int model)
{
    // Model 43 gives ZLM_TALVO; 99 and any negative number give UNKNOWN.
    switch (model) {
    case 3:
    case 4:
    case 6:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 34:
    case 36:
    case 39:
    case 65:
    case 66:
    case 67:
    case 68:
        return "KESTRION";
    case 2:
    case 15:
    case 16:
    case 17:
    case 40:
    case 69:
    case 75:
    case 76:
    case 77:
        return "BRISCA";
    case 33:
    case 43:
    case 51:
    case 52:
    case 70:
    case 78:
    case 91:
        return "ZLM_TALVO";
    case 45:
    case 55:
    case 57:
    case 58:
        return "ZLM_PENDRA";
    case 53:
    case 54:
        return "ZLM_OSTREL";
    case 72:
    case 73:
        return "CORVANE";
    default:
        return "UNKNOWN";
    }
}

} // namespace

const std::vector<TFamilyInfo>& TFamilyInfo::all()
{
    return families();
}

const TFamilyInfo* TFamilyInfo::byKey(const std::string& key)
{
    for (const TFamilyInfo& family : families()) {
        if (family.key == key)
            return &family;
    }
    return nullptr;
}

const TFamilyInfo& TFamilyInfo::byModel(int model)
{
    // byKey's result is dereferenced unchecked, so every key familyKeyOfModel returns must name an
    // entry of the list.
    return *byKey(familyKeyOfModel(model));
}

const TFamilyInfo& TFamilyInfo::unknown()
{
    return families().front();
}

std::string TFamilyInfo::knownKeys()
{
    std::string keys;
    for (const TFamilyInfo& family : families()) {
        if (!keys.empty())
            keys += ", ";
        keys += family.key;
    }
    return keys;
}
