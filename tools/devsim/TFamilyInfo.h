#pragma once

#include <string>
#include <vector>

// What the simulator needs to know about a device family: how its documents look,
// where it takes firmware and where the storage keeps its latest image.
class TFamilyInfo
{
public:
    enum class Shape { Kestrion, Brisca, Talvo, Pendra, Ostrel, Corvane };

    std::string key;        // "KESTRION", as devices and the model table name it
    std::string text;       // "Kestrion family"
    std::string namePrefix; // default device names: "Kestrion-0001"
    int defaultModel;
    std::string uploadPath; // as in the shipped catalogue
    std::string scriptName; // storage script "/latest/<scriptName>.js" and image "<scriptName>_X.Y.Z.zlm"
    bool identifiesByImei;
    Shape shape;

    static const std::vector<TFamilyInfo>& all();
    // Null for an unknown key. Keys are compared exactly.
    static const TFamilyInfo* byKey(const std::string& key);
    // The family a device of this model number belongs to; the "UNKNOWN" family outside the table.
    static const TFamilyInfo& byModel(int model);
    static const TFamilyInfo& unknown();
    static std::string knownKeys();
};
