/*
 * Turns a device's XML status reply, fed in chunks to a libxml2 SAX push parser, into a
 * TDeviceRecord holding identity fields, meters and IO entries. On the first chunk Feed takes a
 * parser from a per-thread pool. Each element start is then classified from its name, the tracked
 * depth and the current section into a TKind that is pushed on m_open. Container kinds move
 * m_depth and m_section and create meters or entries; leaf kinds collect text that EndLeaf writes
 * into the device, the last meter or the last entry, mapping numeric codes through the device's
 * family tables. A byte budget and a nesting cap stop oversized documents with an error of its
 * own. Callers Feed each chunk, then Finish, read IsDeviceDocument and ErrorText, and the
 * destructor returns the parser to the pool.
 */
#include "TXmlParserState.h"

#include "TFamilyEntry.h"
#include "TUnixTime.h"
#include "TVocabularies.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>
#include <vector>

namespace zlmapi {

// Order matters: every kind before LowerDeviceName is treated as a container, and the sensor
// fields and input fields form contiguous ranges that EndLeaf tests with comparisons. A new kind
// must be placed inside the right range.
enum class TXmlParserState::TKind : unsigned char {
    // Elements the rules do not know; they are still pushed on m_open so that each end tag pops
    // its own start.
    Skipped,
    // Containers.
    Root,
    Agent,
    Features,
    Counters,
    Meter,
    Val,
    Input,
    SenSet,
    BinaryInSet,
    BinaryOutSet,
    SensorEntry,
    InputEntry,
    OutputEntry,
    // Identity and set leaves.
    LowerDeviceName,
    Uptime,
    Mac,
    Imei,
    Model,
    DeviceName,
    Version,
    XmlVer,
    Ip,
    CountersE,
    MeterName,
    MeterSecAddress,
    // Fields of the entry being read, at depth 3.
    SensorName,
    SensorExp,
    SensorValue,
    SensorId,
    SensorUnit,
    SensorState,
    SensorMin,
    SensorMax,
    SensorHyst,
    SensorCalib,
    SensorSnmpTrap,
    SensorEmailSms,
    SensorResistance,
    InputName,
    InputValue,
    InputId,
    InputState,
    InputCounter,
    InputAlarm,
    OutputName,
    OutputValue,
    OutputId,
    OutputType,
    OutputMode,
};

namespace {

// Device documents write numbers in C notation whatever the process locale is.
locale_t CLocale()
{
    // One C locale handle, created on first use and shared by every thread for the rest of the
    // process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// atoi, but out-of-range numbers saturate instead of wrapping. Plain digits take the
// locale-free fast path; anything else (blanks, a plus sign, trailing text) goes the
// strtol way, so both read the same number.
int ParseInt(const std::string& AText)
{
    long value = 0;
    const char* end = AText.data() + AText.size();
    // Example: "42" parses here directly; " 42" and "12abc" fail this path and strtol_l reads 42
    // and 12; an empty string gives 0. With a 64-bit long, "99999999999" fits in the long and is
    // then clamped to INT_MAX.
    const auto [stop, error] = std::from_chars(AText.data(), end, value);
    if (error != std::errc() || stop != end)
        value = strtol_l(AText.c_str(), nullptr, 10, CLocale());
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// from_chars rounds as strtod does; hexadecimal, blanks, signs and trailing text go the
// strtod way.
double ParseReal(const std::string& AText)
{
    double value = 0;
    const char* end = AText.data() + AText.size();
    // "-999.9" takes this path; " 1.5" and "0x10" fall through to strtod_l, and an empty string
    // gives 0.
    const auto [stop, error] = std::from_chars(AText.data(), end, value);
    if (error == std::errc() && stop == end)
        return value;
    return strtod_l(AText.c_str(), nullptr, CLocale());
}

// Clamps instead of wrapping when a sum or difference leaves the int range, for example an id near
// INT_MAX plus a family offset.
int ClampInt(long long AValue)
{
    return static_cast<int>(std::clamp<long long>(AValue, INT_MIN, INT_MAX));
}

// ASCII case-insensitive equality of two NUL-terminated names.
bool SameName(const char* AName, const char* AWanted)
{
    // Most names differ in their first letter; the element names we look for are ASCII.
    if ((*AName | 0x20) != (*AWanted | 0x20))
        return false;
    for (; *AName && *AWanted; ++AName, ++AWanted) {
        char a = *AName;
        char b = *AWanted;
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    // Both names ended together only if they have the same length.
    return *AName == *AWanted;
}

// Only a first attribute named id counts.
bool FirstAttributeId(const unsigned char** AAttributes, int& AId)
{
    // libxml2 passes attributes as name/value pairs ending in null; a missing value reads as ""
    // and so as 0. On a false return AId is unchanged, so callers that start it at 0 get 0; for
    // example <meter foo="1" id="7"> yields 0.
    if (!AAttributes || !AAttributes[0] || !SameName(reinterpret_cast<const char*>(AAttributes[0]), "id"))
        return false;
    AId = ParseInt(AAttributes[1] ? reinterpret_cast<const char*>(AAttributes[1]) : "");
    return true;
}

} // namespace

// Entries looked up once by key; the parser compares m_section and entry fields with them by
// pointer identity.
struct TXmlParserState::TNamedEntries
{
    const TIoTypeEntry* unknownType;
    const TIoTypeEntry* binaryInput;
    const TIoTypeEntry* binaryOutput;
    const TIoTypeEntry* genericSensor;
    const TUnitEntry* secondsUnit;
    const TUnitEntry* wldUnit;
    const TVocabEntry* normalState;
    const TVocabEntry* invalidState;
};

const TXmlParserState::TNamedEntries& TXmlParserState::NamedEntries()
{
    // The vocabularies live as long as the process.
    static const TNamedEntries named = [] {
        const TVocabularies& vocabularies = TVocabularies::Get();
        return TNamedEntries{vocabularies.IoTypes().Default(),
                             vocabularies.IoTypes().Find("BINARY_INPUT"),
                             vocabularies.IoTypes().Find("BINARY_OUTPUT"),
                             vocabularies.IoTypes().Find("GENERIC_SENSOR"),
                             vocabularies.Units().Find("s"),
                             vocabularies.Units().Find("WLD"),
                             vocabularies.States().Find("NORMAL"),
                             vocabularies.States().Find("SENSOR_INVALID")};
    }();
    return named;
}

// Every parser state shares the same named entries, and each one gets its own device record.
TXmlParserState::TXmlParserState(std::string AHost, int APort, std::int64_t AReadTime)
    : m_device(std::make_unique<TDeviceRecord>()), m_host(std::move(AHost)), m_port(APort), m_named(NamedEntries())
{
    // Starting in the UNKNOWN section means no entry or field kinds match until a section
    // container such as SenSet or Input sets one.
    m_section = m_named.unknownType;
    // Zero means the time is taken when the root element opens.
    if (AReadTime != 0)
        m_device->ReadTime = AReadTime;
}

namespace {

// Used for every parser that is not kept, from the pool, from its destructor and after the pool
// has closed.
void FreeParser(xmlParserCtxtPtr AParser)
{
    // Entity declarations of a SAX parse land in a document of the parser's own,
    // which freeing the context leaves behind.
    if (AParser->myDoc)
        xmlFreeDoc(AParser->myDoc);
    AParser->myDoc = nullptr;
    xmlFreeParserCtxt(AParser);
}

// A new push parser costs its dictionary, tables and buffers, and every read needs one,
// so parsers that ended without an error are reset and used again on the same thread.
class TParserPool
{
public:
    TParserPool() = default;
    TParserPool(const TParserPool&) = delete;
    TParserPool& operator=(const TParserPool&) = delete;

    // Marks the pool closed before freeing, so a parser handed back later in the same thread's
    // exit is freed directly instead of reaching this destroyed pool.
    ~TParserPool()
    {
        Closed() = true;
        for (xmlParserCtxtPtr parser : m_idle)
            FreeParser(parser);
    }

    // Set once the thread's pool is gone: a parser state destroyed later in the thread's
    // exit frees its parser itself.
    static bool& Closed()
    {
        thread_local bool closed = false;
        return closed;
    }

    // Reuses the most recently returned parser first. The handler only matters for new parsers;
    // reused ones keep the handler they were created with, which is the same static handler Feed
    // always passes.
    xmlParserCtxtPtr Take(xmlSAXHandler* AHandler, void* AUser)
    {
        while (!m_idle.empty()) {
            xmlParserCtxtPtr parser = m_idle.back();
            m_idle.pop_back();
            // A parser that cannot be reset is freed, and the loop tries the next idle one before
            // creating a new parser.
            if (xmlCtxtResetPush(parser, nullptr, 0, nullptr, nullptr) != 0) {
                FreeParser(parser);
                continue;
            }
            // As a new parser without a first block: the encoding comes from the first bytes,
            // and the lookahead starts over.
            parser->charset = XML_CHAR_ENCODING_NONE;
            parser->progressive = 0;
            parser->userData = AUser;
            return parser;
        }
        return xmlCreatePushParserCtxt(AHandler, AUser, nullptr, 0, nullptr);
    }

    // Parsers whose parse ended in an error or a stop come here with AClean false and are always
    // freed.
    void Give(xmlParserCtxtPtr AParser, bool AClean)
    {
        // The dictionary keeps every name a document used: a document full of odd names
        // must not leave a large one behind.
        if (!AClean || m_idle.size() >= MaxIdle || xmlDictSize(AParser->dict) > MaxNames) {
            FreeParser(AParser);
            return;
        }
        // Cleared so an idle parser holds no pointer to a parser state that is about to be
        // destroyed.
        AParser->userData = nullptr;
        m_idle.push_back(AParser);
    }

private:
    // Reads run 25 at a time.
    static constexpr std::size_t MaxIdle = 32;
    // Upper bound on the dictionary entries a parser may keep and still be pooled.
    static constexpr int MaxNames = 512;
    std::vector<xmlParserCtxtPtr> m_idle;
};

TParserPool& ParserPool()
{
    // One pool per thread, destroyed at that thread's exit, so parsers never move between threads.
    thread_local TParserPool pool;
    return pool;
}

xmlParserCtxtPtr TakeParser(xmlSAXHandler* AHandler, void* AUser)
{
    // Once the pool has closed, parsers are created and freed singly.
    if (TParserPool::Closed())
        return xmlCreatePushParserCtxt(AHandler, AUser, nullptr, 0, nullptr);
    return ParserPool().Take(AHandler, AUser);
}

void GiveParser(xmlParserCtxtPtr AParser, bool AClean)
{
    if (TParserPool::Closed())
        FreeParser(AParser);
    else
        ParserPool().Give(AParser, AClean);
}

} // namespace

// A parse still without an error, finished or not, returns its parser to the pool, where Take
// resets it before reuse; stopped or failed parses free theirs.
TXmlParserState::~TXmlParserState()
{
    if (m_parser)
        GiveParser(m_parser, m_result == 0);
}

int TXmlParserState::Feed(const char* AData, std::size_t ALength)
{
    // The first call creates the parser; later calls go straight to parsing.
    if (!m_parser) {
        OnFirstData();
        // Exactly these four; everything else, entity and DTD handling included, stays null.
        static xmlSAXHandler handler = [] {
            xmlSAXHandler h;
            std::memset(&h, 0, sizeof h);
            h.startElement = &TXmlParserState::StartElementHandler;
            h.endElement = &TXmlParserState::EndElementHandler;
            h.characters = &TXmlParserState::CharactersHandler;
            h.cdataBlock = &TXmlParserState::CharactersHandler;
            return h;
        }();
        m_parser = TakeParser(&handler, this);
        if (!m_parser) {
            m_ownError = "Out of memory";
            m_result = XML_ERR_NO_MEMORY;
            return m_result;
        }
        // No network, no external DTD, no entity substitution.
        xmlCtxtUseOptions(m_parser, XML_PARSE_NONET);
    }
    // After an error or after Finish, further chunks are not parsed and the stored result is
    // returned again.
    if (m_result != 0 || m_finished)
        return m_result;
    // A body beyond the cap is no device document, whatever it holds: an endless or huge reply
    // ends here instead of keeping the parser busy until the transfer time-out.
    if (ALength > MaxDocumentBytes - m_fed || m_announced > MaxDocumentBytes) {
        Stop("Device document too large");
        m_result = XML_ERR_USER_STOP;
        return m_result;
    }
    m_fed += ALength;

    // xmlParseChunk takes an int length.
    constexpr std::size_t maxPiece = 1u << 30;
    // The loop passes the chunk in pieces of at most 1 GiB each and stops at the first error.
    do {
        const std::size_t piece = std::min(ALength, maxPiece);
        m_result = xmlParseChunk(m_parser, AData, static_cast<int>(piece), 0);
        // A handler that called Stop may leave xmlParseChunk returning 0, so an error of our own
        // is turned into XML_ERR_USER_STOP here.
        if (m_result == 0 && !m_ownError.empty())
            m_result = XML_ERR_USER_STOP;
        AData += piece;
        ALength -= piece;
    } while (m_result == 0 && ALength > 0);
    return m_result;
}

// Runs once and tells libxml2 that the input has ended, which reports unclosed elements. Without a
// prior Feed there is no parser and the result stays 0.
int TXmlParserState::Finish()
{
    if (!m_parser || m_result != 0 || m_finished)
        return m_result;
    m_finished = true;
    m_result = xmlParseChunk(m_parser, nullptr, 0, 1);
    if (m_result == 0 && !m_ownError.empty())
        m_result = XML_ERR_USER_STOP;
    return m_result;
}

// Requires a root element, a model element, an identity the family accepts, and all recognised
// containers closed again. For example, model 53 maps to ZLM_OSTREL, which identifies only by
// IMEI, so a MAC alone does not qualify it.
bool TXmlParserState::IsDeviceDocument() const
{
    if (m_result != 0 || !m_device)
        return false;
    const TFamilyEntry* family = m_device->Family;
    const bool identified = (m_macSeen && family->IdentifiesByMac) || (m_imeiSeen && family->IdentifiesByImei);
    return m_rootSeen && m_modelSeen && identified && m_depth == 0;
}

// An error of our own takes precedence over libxml2's message; libxml2 messages lose their
// trailing line breaks, and without one the numeric code is reported.
std::string TXmlParserState::ErrorText() const
{
    if (m_result == 0)
        return {};
    if (!m_ownError.empty())
        return m_ownError;
    const xmlError* error = m_parser ? xmlCtxtGetLastError(m_parser) : nullptr;
    if (!error || !error->message)
        return "XML parser error " + std::to_string(m_result);
    std::string text = error->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// libxml2 callbacks: each casts the user pointer back to the state and forwards the call.
void TXmlParserState::StartElementHandler(void* AUser, const unsigned char* AName, const unsigned char** AAttributes)
{
    static_cast<TXmlParserState*>(AUser)->StartElement(reinterpret_cast<const char*>(AName), AAttributes);
}

void TXmlParserState::EndElementHandler(void* AUser, const unsigned char*)
{
    // The end tag names the element its start opened; libxml2 rejects anything else.
    static_cast<TXmlParserState*>(AUser)->EndElement();
}

void TXmlParserState::CharactersHandler(void* AUser, const unsigned char* AText, int ALength)
{
    static_cast<TXmlParserState*>(AUser)->Characters(reinterpret_cast<const char*>(AText), ALength);
}

// Text can arrive in several callbacks per element and is appended; Charge(0) checks the budget
// with the grown text counted.
void TXmlParserState::Characters(const char* AText, int ALength)
{
    if (!m_capturing || ALength <= 0 || !m_ownError.empty())
        return;
    m_text.append(AText, static_cast<std::size_t>(ALength));
    Charge(0);
}

namespace {

// The element names the rules look at. Names compare with ASCII case ignored.
enum class TName : unsigned char {
    Other,
    Root,
    ValRoot,
    SetRoot,
    Agent,
    Counters,
    Meter,
    Input,
    SenSet,
    BinaryInSet,
    BinaryOutSet,
    DeviceName,
    Uptime,
    Mac,
    EthMac,
    Imei,
    Model,
    Version,
    XmlVer,
    Ip,
    Features,
    E,
    Name,
    SecAddress,
    Val,
    Entry,
    Exp,
    Value,
    Id,
    Units,
    Unit,
    State,
    Min,
    Max,
    Hyst,
    Calib,
    SnmpTrap,
    EmailSms,
    Resistance,
    AlarmState,
    Cnt,
    Counter,
    Alarm,
    Type,
    Mode,
};

// "binaryoutset" and "binaryinset" are the longest wanted names, at 12 and 11 letters.
constexpr std::size_t LongestName = 12;
static_assert(LongestName <= 2 * sizeof(std::uint64_t), "a packed name holds the longest wanted name");

// A name folded to lower case and packed into two words, zero-padded, so that comparing
// two names is comparing two pairs of integers.
struct TPackedName
{
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    bool operator==(const TPackedName& AOther) const { return low == AOther.low && high == AOther.high; }
};

// False for a name longer than any wanted one.
bool PackName(const char* AName, TPackedName& APacked, std::size_t& ALength)
{
    unsigned char bytes[2 * sizeof(std::uint64_t)] = {};
    std::size_t length = 0;
    for (; AName[length]; ++length) {
        if (length == LongestName)
            return false;
        const unsigned char c = static_cast<unsigned char>(AName[length]);
        bytes[length] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
    std::memcpy(&APacked.low, bytes, sizeof APacked.low);
    std::memcpy(&APacked.high, bytes + sizeof APacked.low, sizeof APacked.high);
    ALength = length;
    return true;
}

// Every element start asks this, so names are found by length and then by their packed
// lower-cased bytes instead of by comparing against each wanted name in turn.
TName NameOf(const char* AName)
{
    struct TKnown
    {
        const char* lower;
        TName name;
    };
    static const TKnown known[] = {
        {"root", TName::Root},
        {"val:root", TName::ValRoot},
        {"set:root", TName::SetRoot},
        {"agent", TName::Agent},
        {"counters", TName::Counters},
        {"meter", TName::Meter},
        {"input", TName::Input},
        {"senset", TName::SenSet},
        {"binaryinset", TName::BinaryInSet},
        {"binaryoutset", TName::BinaryOutSet},
        {"devicename", TName::DeviceName},
        {"uptime", TName::Uptime},
        {"mac", TName::Mac},
        {"ethmac", TName::EthMac},
        {"imei", TName::Imei},
        {"model", TName::Model},
        {"version", TName::Version},
        {"xmlver", TName::XmlVer},
        {"ip", TName::Ip},
        {"features", TName::Features},
        {"e", TName::E},
        {"name", TName::Name},
        {"secaddress", TName::SecAddress},
        {"val", TName::Val},
        {"entry", TName::Entry},
        {"exp", TName::Exp},
        {"value", TName::Value},
        {"id", TName::Id},
        {"units", TName::Units},
        {"unit", TName::Unit},
        {"state", TName::State},
        {"min", TName::Min},
        {"max", TName::Max},
        {"hyst", TName::Hyst},
        {"calib", TName::Calib},
        {"snmptrap", TName::SnmpTrap},
        {"emailsms", TName::EmailSms},
        {"resistance", TName::Resistance},
        {"alarmstate", TName::AlarmState},
        {"cnt", TName::Cnt},
        {"counter", TName::Counter},
        {"alarm", TName::Alarm},
        {"type", TName::Type},
        {"mode", TName::Mode},
    };
    struct TCandidate
    {
        TPackedName packed;
        TName name;
    };
    // Built once and indexed by length, so a name is compared only with wanted names of the same
    // length; length 3, for instance, holds mac, exp, min, max and cnt.
    static const auto byLength = [] {
        std::array<std::vector<TCandidate>, LongestName + 1> table;
        for (const TKnown& entry : known) {
            TCandidate candidate{{}, entry.name};
            std::size_t length = 0;
            // Every known name is at most LongestName long, so packing always succeeds here.
            PackName(entry.lower, candidate.packed, length);
            table[length].push_back(candidate);
        }
        return table;
    }();

    TPackedName packed;
    std::size_t length = 0;
    if (!PackName(AName, packed, length))
        return TName::Other;
    for (const TCandidate& candidate : byLength[length]) {
        if (candidate.packed == packed)
            return candidate.name;
    }
    return TName::Other;
}

} // namespace

// m_depth counts recognised containers only, not real nesting, so a known name inside an unknown
// element is matched at the depth of its nearest recognised container. For example, <mac> inside
// <root><agent><x> is still read as the MAC, but inside <root><x> it is skipped.
TXmlParserState::TKind TXmlParserState::Classify(const char* AName) const
{
    const TName name = NameOf(AName);
    if (name == TName::Other)
        return TKind::Skipped;
    switch (m_depth) {
    case 0:
        if (name == TName::Root || name == TName::ValRoot || name == TName::SetRoot)
            return TKind::Root;
        break;
    case 1:
        switch (name) {
        // An exact-case match is required here, so <DeviceName> directly under the root is
        // skipped.
        case TName::DeviceName:
            // Only this spelling; the Agent's DeviceName is matched at depth 2.
            if (std::strcmp(AName, "devicename") == 0)
                return TKind::LowerDeviceName;
            break;
        case TName::Agent:
            return TKind::Agent;
        case TName::Counters:
            return TKind::Counters;
        case TName::Meter:
            return TKind::Meter;
        case TName::Input:
            return TKind::Input;
        case TName::SenSet:
            return TKind::SenSet;
        case TName::BinaryInSet:
            return TKind::BinaryInSet;
        case TName::BinaryOutSet:
            return TKind::BinaryOutSet;
        default:
            break;
        }
        break;
    case 2:
        switch (name) {
        case TName::Uptime:
            return TKind::Uptime;
        case TName::Mac:
            return TKind::Mac;
        case TName::EthMac:
            // EthMac and Version count only inside Agent; Mac, Model and the other identity leaves
            // count at depth 2 under any container.
            return m_inAgent ? TKind::Mac : TKind::Skipped;
        case TName::Imei:
            return TKind::Imei;
        case TName::Model:
            return TKind::Model;
        case TName::DeviceName:
            return TKind::DeviceName;
        case TName::Version:
            return m_inAgent ? TKind::Version : TKind::Skipped;
        case TName::XmlVer:
            return TKind::XmlVer;
        case TName::Ip:
            return TKind::Ip;
        case TName::Features:
            return TKind::Features;
        // Any <e> at depth 2 is taken as the counters flag, not only one inside Counters.
        case TName::E:
            return TKind::CountersE;
        default:
            break;
        }
        // Meter and SenSet both set the generic sensor section, so meter children and sensor
        // entries share these names.
        if (m_section == m_named.genericSensor) {
            switch (name) {
            case TName::Name:
                return TKind::MeterName;
            case TName::SecAddress:
                return TKind::MeterSecAddress;
            case TName::Val:
                return TKind::Val;
            case TName::Entry:
                return TKind::SensorEntry;
            default:
                break;
            }
        } else if (name == TName::Entry && m_section == m_named.binaryInput) {
            return TKind::InputEntry;
        } else if (name == TName::Entry && m_section == m_named.binaryOutput) {
            return TKind::OutputEntry;
        }
        break;
    case 3:
        // Val, Input and the entry containers set depth 3, so their children are read with the
        // field names of the current section.
        if (m_section == m_named.genericSensor) {
            switch (name) {
            case TName::Name:
                return TKind::SensorName;
            case TName::Exp:
                return TKind::SensorExp;
            case TName::Value:
                return TKind::SensorValue;
            case TName::Id:
                return TKind::SensorId;
            case TName::Units:
            case TName::Unit:
                return TKind::SensorUnit;
            case TName::State:
                return TKind::SensorState;
            case TName::Min:
                return TKind::SensorMin;
            case TName::Max:
                return TKind::SensorMax;
            case TName::Hyst:
                return TKind::SensorHyst;
            case TName::Calib:
                return TKind::SensorCalib;
            case TName::SnmpTrap:
                return TKind::SensorSnmpTrap;
            case TName::EmailSms:
                return TKind::SensorEmailSms;
            case TName::Resistance:
                return TKind::SensorResistance;
            default:
                break;
            }
        } else if (m_section == m_named.binaryInput) {
            switch (name) {
            case TName::Name:
                return TKind::InputName;
            case TName::Value:
                return TKind::InputValue;
            case TName::Id:
                return TKind::InputId;
            case TName::State:
            case TName::AlarmState:
                return TKind::InputState;
            case TName::Cnt:
            case TName::Counter:
                return TKind::InputCounter;
            case TName::Alarm:
                return TKind::InputAlarm;
            default:
                break;
            }
        } else if (m_section == m_named.binaryOutput) {
            switch (name) {
            case TName::Name:
                return TKind::OutputName;
            case TName::Value:
                return TKind::OutputValue;
            case TName::Id:
                return TKind::OutputId;
            case TName::Type:
                return TKind::OutputType;
            case TName::Mode:
                return TKind::OutputMode;
            default:
                break;
            }
        }
        break;
    default:
        break;
    }
    return TKind::Skipped;
}

void TXmlParserState::StartElement(const char* AName, const unsigned char** AAttributes)
{
    // After Stop, every further event is ignored.
    if (!m_device || !m_ownError.empty())
        return;
    // libxml2's push parser has no depth limit of its own; every open element costs it and us.
    if (m_open.size() >= MaxDepth) {
        Stop("Device document nested too deeply");
        return;
    }
    const TKind kind = Classify(AName);
    // Pushed before the Skipped check, so the stack mirrors every open element and EndElement
    // always pops its own kind.
    m_open.push_back(kind);
    if (kind == TKind::Skipped)
        return;
    if (kind < TKind::LowerDeviceName) {
        int id = 0;
        // The return value is ignored; a container without a leading id attribute gets id 0.
        FirstAttributeId(AAttributes, id);
        StartContainer(kind, id);
        return;
    }
    // A recognised leaf: collect its text until its end tag.
    switch (kind) {
    // The seen flags are set at the start tag, so an empty <mac/> still counts as an identity.
    case TKind::Mac:
        m_macSeen = true;
        break;
    case TKind::Imei:
        m_imeiSeen = true;
        break;
    case TKind::Model:
        m_modelSeen = true;
        break;
    default:
        break;
    }
    m_text.clear();
    m_capturing = true;
}

void TXmlParserState::EndElement()
{
    if (!m_device || !m_ownError.empty() || m_open.empty())
        return;
    const TKind kind = m_open.back();
    m_open.pop_back();
    if (kind == TKind::Skipped)
        return;
    if (kind < TKind::LowerDeviceName) {
        EndContainer(kind);
        return;
    }
    // When the stored text would exceed the budget, Stop clears it and the leaf is dropped.
    if (!Charge(m_text.size()))
        return;
    EndLeaf(kind);
    m_capturing = false;
}

void TXmlParserState::StartContainer(TKind AKind, int AId)
{
    switch (AKind) {
    case TKind::Root:
        // Only the first root element sets the time, and only when the constructor got 0.
        if (m_device->ReadTime == 0)
            m_device->ReadTime = zlmutils::TUnixTime().Value();
        m_device->Host = m_host;
        m_rootSeen = true;
        m_depth = 1;
        break;
    case TKind::Agent:
        m_inAgent = true;
        m_depth = 2;
        break;
    case TKind::Features:
        m_depth = 3;
        break;
    case TKind::Counters:
        m_depth = 2;
        break;
    case TKind::Meter:
        // The budget is charged before the meter is allocated; on failure no meter is added and
        // the depth is not moved.
        if (!Charge(sizeof(TMeterRecord)))
            return;
        m_device->Meters.push_back(std::make_unique<TMeterRecord>(AId));
        m_section = m_named.genericSensor;
        m_depth = 2;
        break;
    case TKind::Val: {
        // A value belongs to the section that is open, the generic sensor under Meter, and is
        // linked to the last meter opened.
        TIoEntry& entry = NewEntry(m_section);
        entry.Id = AId;
        entry.Meter = LastMeter();
        m_depth = 3;
        break;
    }
    // A depth-1 <input> is itself one binary input entry, measured in seconds and carrying its id
    // attribute.
    case TKind::Input: {
        m_section = m_named.binaryInput;
        TIoEntry& entry = NewEntry(m_named.binaryInput);
        entry.Unit = m_named.secondsUnit;
        entry.Id = AId;
        m_depth = 3;
        break;
    }
    case TKind::SenSet:
        m_section = m_named.genericSensor;
        m_depth = 2;
        break;
    case TKind::BinaryInSet:
        m_section = m_named.binaryInput;
        m_depth = 2;
        break;
    case TKind::BinaryOutSet:
        m_section = m_named.binaryOutput;
        m_depth = 2;
        break;
    case TKind::SensorEntry:
        NewEntry(m_section);
        m_depth = 3;
        break;
    case TKind::InputEntry:
        NewEntry(m_section).Unit = m_named.secondsUnit;
        m_depth = 3;
        break;
    // An output starts in the NORMAL state; its type is resolved only when the entry closes.
    case TKind::OutputEntry: {
        TIoEntry& entry = NewEntry(m_section);
        entry.Unit = m_named.secondsUnit;
        entry.State = m_named.normalState;
        m_depth = 3;
        break;
    }
    default:
        break;
    }
}

void TXmlParserState::EndContainer(TKind AKind)
{
    switch (AKind) {
    case TKind::Root:
        m_depth = 0;
        break;
    case TKind::Agent:
        m_inAgent = false;
        m_depth = 1;
        break;
    case TKind::Features:
        m_depth = 2;
        break;
    case TKind::Counters:
        m_depth = 1;
        break;
    case TKind::Meter:
    case TKind::Input:
    case TKind::SenSet:
    case TKind::BinaryInSet:
    case TKind::BinaryOutSet:
        // Leaving any section container returns to the UNKNOWN section, so stray entry names at
        // depth 2 are skipped again.
        m_section = m_named.unknownType;
        m_depth = 1;
        break;
    case TKind::Val:
        // Values only get a format here; the sensor completion steps run for SensorEntry alone.
        if (TIoEntry* entry = LastEntry())
            SetFormat(*entry);
        m_depth = 2;
        break;
    case TKind::SensorEntry:
        if (TIoEntry* entry = LastEntry())
            CompleteSensor(*entry);
        m_depth = 2;
        break;
    case TKind::InputEntry:
        m_depth = 2;
        break;
    case TKind::OutputEntry:
        CompleteOutput();
        m_depth = 2;
        break;
    default:
        break;
    }
}

void TXmlParserState::EndLeaf(TKind AKind)
{
    TDeviceRecord& device = *m_device;
    switch (AKind) {
    case TKind::LowerDeviceName:
    case TKind::DeviceName:
        device.Name = m_text;
        return;
    case TKind::Uptime:
        device.Uptime = ParseInt(m_text);
        return;
    case TKind::Mac:
        device.Mac = m_text;
        return;
    case TKind::Imei:
        device.Imei = m_text;
        return;
    case TKind::Model:
        // Entries created before this point keep the family copied into them at creation, so only
        // entries that open after the model element use this family.
        device.ModelNumber = ParseInt(m_text);
        device.Family = TVocabularies::Get().FamilyOfModel(device.ModelNumber);
        return;
    case TKind::Version:
        device.FirmwareVersion = m_text;
        return;
    case TKind::XmlVer:
        device.XmlVersion = m_text;
        return;
    case TKind::Ip:
        device.IpText = m_text;
        return;
    case TKind::CountersE:
        // Only the exact text "1" counts. It retypes every entry created so far that is still
        // BINARY_INPUT, using each entry's own family; entries added later are not changed.
        if (m_text == "1") {
            for (auto& entry : device.Entries) {
                if (entry->Type == m_named.binaryInput)
                    entry->Type = entry->Family->InputType(1);
            }
        }
        return;
    case TKind::MeterName:
        if (TMeterRecord* meter = LastMeter())
            meter->Name = m_text;
        return;
    case TKind::MeterSecAddress:
        if (TMeterRecord* meter = LastMeter())
            meter->SecondaryAddress = m_text;
        return;
    default:
        break;
    }

    // Field leaves always go to the newest entry; with no entry yet they are dropped.
    TIoEntry* entry = LastEntry();
    if (!entry)
        return;
    if (AKind >= TKind::SensorName && AKind <= TKind::SensorResistance)
        EndSensorField(AKind, *entry);
    else if (AKind >= TKind::InputName && AKind <= TKind::InputAlarm)
        EndInputField(AKind, *entry);
    else
        EndOutputField(AKind, *entry);
}

void TXmlParserState::EndSensorField(TKind AKind, TIoEntry& AEntry)
{
    const TFamilyEntry& family = *m_device->Family;
    switch (AKind) {
    case TKind::SensorName:
        AEntry.Name = m_text;
        break;
    case TKind::SensorExp:
        // Exp is read only by families that do not take precision from units.
        if (!family.PrecisionFromUnits)
            AEntry.Precision = ParseInt(m_text);
        break;
    case TKind::SensorValue:
        AEntry.Value = ParseReal(m_text);
        // Example: the text "21.375" with a unit without fixed precision has its dot at position 2
        // in 6 characters, so the precision is -(6-2-1) = -3 and the format becomes "%.3f". This
        // uses the entry's unit as set so far, so the order of unit and value elements matters.
        if (family.PrecisionFromUnits) {
            int precision = AEntry.Unit->FixedPrecision;
            if (precision == TUnitEntry::NoPrecision) {
                const std::size_t dot = m_text.find('.');
                precision = dot == std::string::npos ? 0 : -ClampInt(static_cast<long long>(m_text.size() - dot - 1));
            }
            AEntry.Precision = precision;
        }
        break;
    case TKind::SensorId:
        // Example: in the CORVANE family, offset 214, id "5" becomes 219; the sum is formed as
        // long long and then clamped.
        AEntry.Id = ClampInt(static_cast<long long>(ParseInt(m_text)) + family.IdOffset);
        break;
    case TKind::SensorUnit:
        // Case-blind with an exact match first; an unknown unit gives UNKNOWN.
        AEntry.Unit = TVocabularies::Get().Unit(m_text);
        if (family.PrecisionFromUnits && AEntry.Unit->FixedPrecision != TUnitEntry::NoPrecision)
            AEntry.Precision = AEntry.Unit->FixedPrecision;
        // Precision was already taken from the unit the device named; for model 43 only the stored
        // unit is then replaced by WLD.
        if (m_device->ModelNumber == 43)
            AEntry.Unit = m_named.wldUnit;
        break;
    case TKind::SensorState:
        // The state code is looked up in the family's sensor-state table, which falls back for
        // uncovered codes.
        AEntry.State = family.SensorState(ParseInt(m_text));
        break;
    case TKind::SensorMin:
        AEntry.Minimum = ParseReal(m_text);
        break;
    case TKind::SensorMax:
        AEntry.Maximum = ParseReal(m_text);
        break;
    case TKind::SensorHyst:
        AEntry.Hysteresis = ParseReal(m_text);
        break;
    case TKind::SensorCalib:
        AEntry.Calibration = ParseReal(m_text);
        break;
    case TKind::SensorSnmpTrap:
        // Bit 0 holds the SNMP trap flag and bits 1 and 2 the email/SMS flag; only the lowest bit
        // of each number counts, so "3" sets it and "2" clears it.
        AEntry.NotificationFlags = (AEntry.NotificationFlags & ~1) | (ParseInt(m_text) & 1);
        break;
    case TKind::SensorEmailSms:
        AEntry.NotificationFlags = (AEntry.NotificationFlags & ~6) | ((ParseInt(m_text) & 1) ? 6 : 0);
        break;
    case TKind::SensorResistance:
        AEntry.Resistance = ParseInt(m_text);
        break;
    default:
        break;
    }
}

// Input fields use the device's current family, while output modes use the family stored in the
// entry.
void TXmlParserState::EndInputField(TKind AKind, TIoEntry& AEntry)
{
    const TFamilyEntry& family = *m_device->Family;
    switch (AKind) {
    case TKind::InputName:
        AEntry.Name = m_text;
        break;
    case TKind::InputValue:
        // Input values are read as integers, so "1.5" becomes 1.
        AEntry.Value = ParseInt(m_text);
        break;
    case TKind::InputId:
        AEntry.Id = ParseInt(m_text);
        break;
    case TKind::InputState:
        AEntry.State = family.InputState(ParseInt(m_text));
        break;
    case TKind::InputCounter:
        AEntry.Counter = ParseInt(m_text);
        break;
    case TKind::InputAlarm:
        AEntry.AlarmSetting = family.AlarmSetting(ParseInt(m_text));
        break;
    default:
        break;
    }
}

void TXmlParserState::EndOutputField(TKind AKind, TIoEntry& AEntry)
{
    switch (AKind) {
    case TKind::OutputName:
        AEntry.Name = m_text;
        break;
    case TKind::OutputValue:
        AEntry.Value = ParseInt(m_text);
        break;
    case TKind::OutputId:
        AEntry.Id = ParseInt(m_text);
        break;
    case TKind::OutputType:
        // The raw code is kept and resolved to a type in CompleteOutput, so the type element can
        // appear anywhere within the entry.
        AEntry.TypeCode = ParseInt(m_text);
        break;
    case TKind::OutputMode:
        // Modes follow the family the output was created under.
        AEntry.OutputMode = AEntry.Family->OutputMode(ParseInt(m_text));
        break;
    default:
        break;
    }
}

void TXmlParserState::SetFormat(TIoEntry& AEntry)
{
    // Example: precision -2 gives "%.2f", while 0 or a positive precision gives "%.0f"; the
    // negation is done in long long so INT_MIN cannot overflow.
    const long long decimals = AEntry.Precision < 0 ? -static_cast<long long>(AEntry.Precision) : 0;
    AEntry.Format = "%." + std::to_string(decimals) + "f";
}

void TXmlParserState::CompleteSensor(TIoEntry& AEntry)
{
    // A sensor measured in seconds is retyped as a binary input.
    if (AEntry.Unit == m_named.secondsUnit)
        AEntry.Type = m_named.binaryInput;
    SetFormat(AEntry);
    // Any notification flag selects alarm-enable code 1, otherwise code 0, from the device's
    // current family.
    AEntry.AlarmSetting = m_device->Family->AlarmEnable(AEntry.NotificationFlags != 0 ? 1 : 0);
    // Example: in a family that marks invalid values, a reading of -999.9 becomes SENSOR_INVALID,
    // and the last step below stores -2147483647 as its value.
    if (AEntry.Family->MarksInvalidValues && AEntry.State != m_named.invalidState && AEntry.Value <= -999.9)
        AEntry.State = m_named.invalidState;
    if (m_device->ModelNumber == 43 && AEntry.State != m_named.invalidState && AEntry.Value == 2.0)
        AEntry.State = m_named.invalidState;
    if (AEntry.State == m_named.invalidState)
        AEntry.Value = -2147483647.0;
}

void TXmlParserState::CompleteOutput()
{
    TIoEntry* entry = LastEntry();
    if (!entry)
        return;
    // The stored family and raw code decide the type, with the family's fallback for uncovered
    // codes.
    entry->Type = entry->Family->OutputType(entry->TypeCode);
    // The device's own internal outputs are not offered to users.
    if (entry->Id >= 1151 && entry->Id <= 1158)
        m_device->Entries.pop_back();
}

// Copies the device's identity as it is at this moment, so a name, MAC or IMEI read after the
// entry opens does not reach it. The entry is added even when the charge fails, since Stop has
// already ended the parse.
TIoEntry& TXmlParserState::NewEntry(const TIoTypeEntry* AType)
{
    TDeviceRecord& device = *m_device;
    auto entry = std::make_unique<TIoEntry>();
    entry->Type = AType;
    entry->Family = device.Family;
    entry->DeviceName = device.Name;
    entry->DeviceMac = device.Mac;
    entry->DeviceImei = device.Imei;
    entry->Host = m_host;
    entry->Port = m_port;
    entry->ReadTime = device.ReadTime;
    Charge(sizeof(TIoEntry) + entry->DeviceName.size() + entry->DeviceMac.size() + entry->DeviceImei.size() +
           entry->Host.size());
    device.Entries.push_back(std::move(entry));
    return *device.Entries.back();
}

TIoEntry* TXmlParserState::LastEntry()
{
    return m_device->Entries.empty() ? nullptr : m_device->Entries.back().get();
}

TMeterRecord* TXmlParserState::LastMeter()
{
    return m_device->Meters.empty() ? nullptr : m_device->Meters.back().get();
}

// m_bytes only grows; the text being captured is counted on top, so Characters can check with
// Charge(0) and EndElement can then make the stored text permanent.
bool TXmlParserState::Charge(std::size_t ABytes)
{
    m_bytes += ABytes;
    if (m_bytes + m_text.size() <= MaxDocumentBytes)
        return true;
    Stop("Device document too large");
    return false;
}

// The first reason wins. Captured text is released, and libxml2 is told to stop, which Feed and
// Finish report as XML_ERR_USER_STOP.
void TXmlParserState::Stop(const char* AReason)
{
    if (!m_ownError.empty())
        return;
    m_ownError = AReason;
    m_capturing = false;
    m_text.clear();
    m_text.shrink_to_fit();
    xmlStopParser(m_parser);
}

} // namespace zlmapi
