/*
 * Reads a JSON scenario into device profiles, storage settings and the control endpoint, checking
 * every key and value. Each error is thrown as std::runtime_error whose text starts with a dotted
 * location such as origin.devices[2].port. load handles the top-level keys, keeps "defaults" as
 * raw JSON and passes each "devices" element to addEntry. addEntry lays the element over the
 * defaults, validates it and expands "count" into devices on consecutive addresses. finish runs
 * once all entries are in: it derives missing names, MACs and IMEIs from each device's final
 * position and rejects two devices on one address and port.
 */
#include "TScenario.h"

#include "TFamilyInfo.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace {

// Every check below depends on this throwing, so nothing after a failed check runs.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

void checkKeys(const json& object, const std::set<std::string>& known, const std::string& where)
{
    if (!object.is_object())
        fail(where, "must be an object");
    // "comment" is allowed at every level, and any other key not in the list stops loading with
    // its full dotted location.
    for (auto it = object.begin(); it != object.end(); ++it) {
        // "comment" is free text anywhere, so a scenario can explain itself.
        if (it.key() != "comment" && known.count(it.key()) == 0)
            fail(where + "." + it.key(), "unknown key");
    }
}

std::string getString(const json& value, const std::string& where)
{
    if (!value.is_string())
        fail(where, "must be a string");
    return value.get<std::string>();
}

long long getInteger(const json& value, long long low, long long high, const std::string& where)
{
    // Strings and fractional numbers fail this test, so "5" or 5.5 is rejected rather than
    // converted.
    if (!value.is_number_integer())
        fail(where, "must be a whole number");
    long long number = value.get<long long>();
    if (number < low || number > high)
        fail(where, "must be between " + std::to_string(low) + " and " + std::to_string(high));
    return number;
}

uint32_t parseAddress(const std::string& text, const std::string& where)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        fail(where, "\"" + text + "\" is not an IPv4 address");
    return ntohl(address.s_addr);
}

std::string formatAddress(uint32_t address)
{
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

// Locally administered, so a simulated MAC can never be a real one.
std::string macForIndex(std::size_t index)
{
    char text[18];
    // The low 24 bits of index+1 fill the last three bytes, so index 0 gives 02:5A:4C:00:00:01 and
    // index 255 gives 02:5A:4C:00:01:00.
    unsigned n = static_cast<unsigned>(index + 1);
    std::snprintf(text, sizeof text, "02:5A:4C:%02X:%02X:%02X", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

std::string imeiForIndex(std::size_t index)
{
    char digits[16];
    // The 14 digits are the fixed 8-digit prefix followed by index+1 modulo a million, zero-padded
    // to six digits.
    std::snprintf(digits, sizeof digits, "35700100%06u", static_cast<unsigned>((index + 1) % 1000000));
    // Luhn check digit, as every IMEI carries one.
    int sum = 0;
    // Doubling starts at the rightmost of the 14 digits, because the check digit will sit to its
    // right. For index 0 the digits 35700100000001 sum to 15, giving check digit 5 and the IMEI
    // 357001000000015.
    for (int i = 0; i < 14; ++i) {
        int d = digits[13 - i] - '0';
        if (i % 2 == 0) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
    }
    std::string imei(digits, 14);
    // The outer modulo turns a sum that is already a multiple of 10 into check digit 0 instead of
    // 10.
    imei += static_cast<char>('0' + (10 - sum % 10) % 10);
    return imei;
}

// The same key list validates "defaults" and every "devices" entry, since defaults are merged into
// entries.
const std::set<std::string> deviceKeys = {"address",   "port",         "family",         "model",          "name",
                                          "version",   "mac",          "imei",           "document",       "uploadPath",
                                          "user",      "password",     "flashMs",        "saveMs",         "fault",
                                          "dripMs",    "dripBytes",    "dropAfterBytes", "wrongVersion",   "count",
                                          "hugeBytes", "nestingDepth", "udpAnswer",      "stallAfterBytes"};

} // namespace

void TScenario::parseEndpoint(const std::string& text, std::string& address, uint16_t& port, const std::string& where)
{
    // Only the last colon splits, so everything before it is taken as the address.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        fail(where, "\"" + text + "\" is not ADDRESS:PORT");
    address = text.substr(0, colon);
    // The parsed value is discarded; the call only rejects text that is not IPv4.
    parseAddress(address, where);
    const std::string portText = text.substr(colon + 1);
    // Limiting the text to five digits keeps stoi within int range. "70000" passes that test but
    // fails the 65535 test, while "0" is accepted and asks for a free port.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        fail(where, "\"" + portText + "\" is not a port number");
    port = static_cast<uint16_t>(std::stoi(portText));
}

void TScenario::loadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(path + ": cannot be read");
    json scenario;
    try {
        scenario = json::parse(file);
    } catch (const json::parse_error& error) {
        throw std::runtime_error(path + ": not valid JSON: " + error.what());
    }
    load(scenario, path);
}

void TScenario::load(const json& scenario, const std::string& origin)
{
    // Each nesting level gets its own checkKeys call, so a misspelt key is caught wherever it
    // appears.
    checkKeys(scenario, {"control", "storage", "defaults", "devices", "udpFlood"}, origin);
    if (scenario.contains("udpFlood"))
        udpFlood = static_cast<int>(getInteger(scenario["udpFlood"], 0, 65535, origin + ".udpFlood"));
    if (scenario.contains("control"))
        parseEndpoint(getString(scenario["control"], origin + ".control"), controlAddress, controlPort,
                      origin + ".control");
    if (scenario.contains("storage")) {
        const json& s = scenario["storage"];
        const std::string where = origin + ".storage";
        checkKeys(s, {"listen", "version", "versions", "imageSize", "fault"}, where);
        // Any "storage" object, even an empty one, turns the storage on.
        storage.enabled = true;
        if (s.contains("listen"))
            parseEndpoint(getString(s["listen"], where + ".listen"), storage.address, storage.port, where + ".listen");
        if (s.contains("version"))
            storage.defaultVersion = getString(s["version"], where + ".version");
        if (s.contains("versions")) {
            const json& versions = s["versions"];
            if (!versions.is_object())
                fail(where + ".versions", "must be an object of family: version");
            for (auto it = versions.begin(); it != versions.end(); ++it) {
                // Every key of "versions" must name a known family, and its value must be a
                // string.
                if (!TFamilyInfo::byKey(it.key()))
                    fail(where + ".versions." + it.key(), "unknown family (known: " + TFamilyInfo::knownKeys() + ")");
                storage.versions[it.key()] = getString(it.value(), where + ".versions." + it.key());
            }
        }
        if (s.contains("imageSize"))
            storage.imageSize =
                static_cast<std::size_t>(getInteger(s["imageSize"], 1, 1024LL * 1024 * 1024, where + ".imageSize"));
        if (s.contains("fault") &&
            !TStorageProfile::faultByName(getString(s["fault"], where + ".fault"), storage.fault))
            fail(where + ".fault",
                 "unknown fault (known: none, invalid-script, bom-script, broken-image, stall-image)");
    }
    if (scenario.contains("defaults")) {
        checkKeys(scenario["defaults"], deviceKeys, origin + ".defaults");
        // Defaults are copied into every entry, so an address or count among them would give every
        // entry the same one.
        if (scenario["defaults"].contains("count") || scenario["defaults"].contains("address"))
            fail(origin + ".defaults", "\"address\" and \"count\" belong to single entries");
        // Defaults apply only to entries added after this point, and a later load with "defaults"
        // replaces them as a whole.
        defaults_ = scenario["defaults"];
    }
    if (scenario.contains("devices")) {
        const json& list = scenario["devices"];
        if (!list.is_array())
            fail(origin + ".devices", "must be an array");
        for (std::size_t i = 0; i < list.size(); ++i)
            addEntry(list[i], origin + ".devices[" + std::to_string(i) + "]");
    }
}

void TScenario::addEntry(const json& given, const std::string& where)
{
    checkKeys(given, deviceKeys, where);
    // The entry overrides the defaults key by key at the top level only; a key present in both
    // takes the entry's value.
    json entry = defaults_;
    for (auto it = given.begin(); it != given.end(); ++it)
        entry[it.key()] = it.value();
    entry.erase("comment");

    TDeviceProfile profile;
    if (!entry.contains("address"))
        fail(where, "\"address\" is missing");
    uint32_t first = parseAddress(getString(entry["address"], where + ".address"), where + ".address");
    const long long count = entry.contains("count") ? getInteger(entry["count"], 1, 65536, where + ".count") : 1;
    if (static_cast<unsigned long long>(first) + static_cast<unsigned long long>(count) - 1 > 0xffffffffULL)
        fail(where + ".count", "runs past the last IPv4 address");
    if (entry.contains("port"))
        profile.port = static_cast<uint16_t>(getInteger(entry["port"], 0, 65535, where + ".port"));

    const TFamilyInfo* family = nullptr;
    if (entry.contains("family")) {
        const std::string key = getString(entry["family"], where + ".family");
        family = TFamilyInfo::byKey(key);
        if (!family)
            fail(where + ".family", "unknown family \"" + key + "\" (known: " + TFamilyInfo::knownKeys() + ")");
    }
    if (entry.contains("model")) {
        profile.model = static_cast<int>(getInteger(entry["model"], -1000000, 1000000, where + ".model"));
        // byModel gives a family for every model, so an explicitly named family must be that same
        // one or loading fails.
        const TFamilyInfo& ofModel = TFamilyInfo::byModel(profile.model);
        if (family && family != &ofModel)
            fail(where + ".model", "model " + std::to_string(profile.model) + " belongs to the family " + ofModel.key +
                                       ", not " + family->key);
        family = &ofModel;
    } else {
        if (!family)
            fail(where, "needs \"family\" or \"model\"");
        profile.model = family->defaultModel;
    }
    profile.family = family;
    // The family's upload path and version "1.0.0" are starting values, which the keys below may
    // override.
    profile.uploadPath = family->uploadPath;
    profile.version = "1.0.0";

    if (entry.contains("version"))
        profile.version = getString(entry["version"], where + ".version");
    // A single MAC or IMEI would be copied into every device of the run.
    if (count > 1 && (entry.contains("mac") || entry.contains("imei")))
        fail(where, "\"mac\" and \"imei\" name one device; leave them out when \"count\" is above 1");
    if (entry.contains("mac"))
        profile.mac = getString(entry["mac"], where + ".mac");
    if (entry.contains("imei"))
        profile.imei = getString(entry["imei"], where + ".imei");
    if (entry.contains("document")) {
        const std::string document = getString(entry["document"], where + ".document");
        if (document != "values" && document != "setup")
            fail(where + ".document", "must be \"values\" or \"setup\"");
        // Only "values" makes the device serve values.xml; "setup" turns it off, and without the
        // key the profile's own setting stays.
        profile.servesValues = document == "values";
    }
    if (entry.contains("uploadPath")) {
        profile.uploadPath = getString(entry["uploadPath"], where + ".uploadPath");
        // The path must start with / and must not be either document path, so uploads and document
        // reads never collide.
        if (profile.uploadPath.empty() || profile.uploadPath[0] != '/' || profile.uploadPath == "/values.xml" ||
            profile.uploadPath == "/setup.xml")
            fail(where + ".uploadPath", "must be a path starting with / other than the documents");
    }
    if (entry.contains("user"))
        profile.user = getString(entry["user"], where + ".user");
    if (entry.contains("password"))
        profile.password = getString(entry["password"], where + ".password");
    if (entry.contains("flashMs"))
        profile.flashMs = static_cast<int>(getInteger(entry["flashMs"], 0, 3600000, where + ".flashMs"));
    if (entry.contains("saveMs"))
        profile.saveMs = static_cast<int>(getInteger(entry["saveMs"], 0, 3600000, where + ".saveMs"));
    if (entry.contains("fault")) {
        const std::string fault = getString(entry["fault"], where + ".fault");
        if (!TDeviceProfile::faultByName(fault, profile.fault))
            fail(where + ".fault", "unknown fault \"" + fault + "\" (known: " + TDeviceProfile::faultNames() + ")");
    }
    // The drip settings need at least 1, while stallAfterBytes may be 0.
    if (entry.contains("dripMs"))
        profile.dripMs = static_cast<int>(getInteger(entry["dripMs"], 1, 3600000, where + ".dripMs"));
    if (entry.contains("dripBytes"))
        profile.dripBytes = static_cast<int>(getInteger(entry["dripBytes"], 1, 1 << 20, where + ".dripBytes"));
    if (entry.contains("dropAfterBytes"))
        profile.dropAfterBytes =
            static_cast<int>(getInteger(entry["dropAfterBytes"], 1, 1 << 30, where + ".dropAfterBytes"));
    if (entry.contains("stallAfterBytes"))
        profile.stallAfterBytes =
            static_cast<int>(getInteger(entry["stallAfterBytes"], 0, 1 << 30, where + ".stallAfterBytes"));
    if (entry.contains("wrongVersion"))
        profile.wrongVersion = getString(entry["wrongVersion"], where + ".wrongVersion");
    // hugeBytes keeps its 64-bit value, up to 2^40, with no narrowing cast.
    if (entry.contains("hugeBytes"))
        profile.hugeBytes = getInteger(entry["hugeBytes"], 1, 1LL << 40, where + ".hugeBytes");
    if (entry.contains("nestingDepth"))
        profile.nestingDepth =
            static_cast<int>(getInteger(entry["nestingDepth"], 1, 100000000, where + ".nestingDepth"));
    if (entry.contains("udpAnswer")) {
        const std::string answer = getString(entry["udpAnswer"], where + ".udpAnswer");
        if (!TDeviceProfile::udpAnswerByName(answer, profile.udpAnswer))
            fail(where + ".udpAnswer",
                 "unknown answer \"" + answer + "\" (known: " + TDeviceProfile::udpAnswerNames() + ")");
    }

    const std::string name = entry.contains("name") ? getString(entry["name"], where + ".name") : std::string();
    // Each copy gets the next address. With a name and count above 1 they are numbered from 1, so
    // "probe" with count 3 gives probe-1, probe-2 and probe-3.
    for (long long k = 0; k < count; ++k) {
        TDeviceProfile device = profile;
        device.address = formatAddress(first + static_cast<uint32_t>(k));
        if (!name.empty())
            device.name = count > 1 ? name + "-" + std::to_string(k + 1) : name;
        devices.push_back(device);
    }
}

void TScenario::finish()
{
    std::set<std::pair<std::string, uint16_t>> taken;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        TDeviceProfile& device = devices[i];
        if (device.name.empty()) {
            char number[32];
            // Unnamed devices take the family prefix plus their 1-based position padded to four
            // digits, so the third device gets the prefix followed by -0003.
            std::snprintf(number, sizeof number, "-%04zu", i + 1);
            device.name = device.family->namePrefix + number;
        }
        // The family decides which identifier is generated when missing; the other one stays as
        // given, or empty.
        if (device.family->identifiesByImei) {
            if (device.imei.empty())
                device.imei = imeiForIndex(i);
        } else if (device.mac.empty()) {
            device.mac = macForIndex(i);
        }
        // Port 0 devices are skipped because each one gets its own free port. Pairs are compared
        // by address text, so the same port on two different addresses is allowed.
        if (device.port != 0 && !taken.insert({device.address, device.port}).second)
            throw std::runtime_error("device " + std::to_string(i + 1) + ": " + device.address + ":" +
                                     std::to_string(device.port) + " is given to two devices");
    }
}
