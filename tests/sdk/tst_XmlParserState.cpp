/*
 * Runs the document parser over fixture files and inline bodies and checks what it produces. Most
 * tests go through zlmtest::ParseDocument, which takes a body and a block size and returns a
 * TParse: the feed and finish results, whether the body is a device document, the open depth, the
 * error text and the record as JSON. The remaining tests drive zlmapi::TXmlParserState directly
 * through Announce, Feed, Finish, TakeDevice and the first-data hook. libxml2 and the vocabularies
 * are set up once by a global environment before any test runs.
 */
#include "DocumentFixtures.h"

#include "TVocabularies.h"
#include "TXmlParserState.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using zlmtest::TOutcome;
using Json = nlohmann::ordered_json;

namespace {

// Global gtest environment whose SetUp runs once, before the first test, on the main thread.
class Environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // libxml2 expects xmlInitParser on one thread before any multithreaded use, and the reuse
        // test below parses on extra threads.
        xmlInitParser();
        // Initialised here so every test, including those that build TXmlParserState directly,
        // finds the vocabularies ready.
        zlmapi::TVocabularies::Init();
    }
};

// Registering from a static initializer adds the environment before main runs the tests; gtest
// takes ownership of the pointer.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Turns a fixture file name into a gtest parameter name, which may hold only letters, digits and
// underscores.
std::string FixtureName(const ::testing::TestParamInfo<std::string>& AInfo)
{
    // Drops the last four characters, the ".xml" suffix: "kestrion-values.xml" becomes
    // "kestrion-values", then "kestrion_values" after the loop.
    std::string name = AInfo.param.substr(0, AInfo.param.size() - 4);
    for (char& c : name) {
        // The cast keeps isalnum defined for bytes above 127, which are negative as plain char.
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

} // namespace

// Every fixture has a declared outcome, so a new fixture cannot go unchecked.
TEST(DocumentFixtures, EveryFileHasAnOutcome)
{
    // The comparison only passes if DocumentFiles returns names in sorted order and each file is
    // declared exactly once; a duplicate outcome makes the vectors differ.
    std::vector<std::string> declared;
    for (const auto& outcome : zlmtest::FixtureOutcomes())
        declared.push_back(outcome.file);
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(zlmtest::DocumentFiles(), declared);
}

class DocumentOutcome : public ::testing::TestWithParam<zlmtest::TFixtureOutcome>
{
};

TEST_P(DocumentOutcome, OneBlock)
{
    const zlmtest::TFixtureOutcome& expected = GetParam();
    // SIZE_MAX as block size feeds the whole body as a single block.
    const zlmtest::TParse parse = zlmtest::ParseDocument(zlmtest::ReadDocument(expected.file), SIZE_MAX);
    switch (expected.outcome) {
    // A device document must parse without error and close every element it opened, so depth is
    // back to 0.
    case TOutcome::Device:
        EXPECT_TRUE(parse.isDevice);
        EXPECT_EQ(parse.error, "");
        EXPECT_EQ(parse.depth, 0);
        break;
    // Well-formed XML that is not a device document: libxml2 accepts the block, so feed returns 0
    // and no error is kept.
    case TOutcome::NotDevice:
        EXPECT_EQ(parse.feed, 0);
        EXPECT_FALSE(parse.isDevice);
        EXPECT_EQ(parse.error, "");
        break;
    case TOutcome::Rejected:
        EXPECT_FALSE(parse.isDevice);
        // The rejection may come while feeding or only at finish, depending on where libxml2 sees
        // the fault.
        EXPECT_TRUE(parse.feed != 0 || parse.finish != 0);
        // rfind with position 0 is a prefix test: the error only has to start with the declared
        // text.
        EXPECT_EQ(parse.error.rfind(expected.error, 0), 0u) << parse.error;
        // The kept error text must have any trailing newline removed.
        EXPECT_NE(parse.error.back(), '\n');
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DocumentOutcome, ::testing::ValuesIn(zlmtest::FixtureOutcomes()),
                         [](const ::testing::TestParamInfo<zlmtest::TFixtureOutcome>& AInfo) {
                             // Parameters are TFixtureOutcome, so the file name is rewrapped into
                             // a string TestParamInfo with the same index for FixtureName.
                             return FixtureName({AInfo.param.file, AInfo.index});
                         });

// The push parser keeps its state between blocks: any chunking gives the same result.
class DocumentChunking : public ::testing::TestWithParam<std::string>
{
};

TEST_P(DocumentChunking, ByteAtATimeMatchesOneBlock)
{
    const std::string body = zlmtest::ReadDocument(GetParam());
    // The single-block parse is the reference that each chunked parse must reproduce.
    const zlmtest::TParse whole = zlmtest::ParseDocument(body, SIZE_MAX);
    // Block size 1 splits every token; 7 puts the cuts at shifting offsets inside tags, entities
    // and multibyte characters.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE(chunk);
        const zlmtest::TParse pieces = zlmtest::ParseDocument(body, chunk);
        // Only whether feed and finish failed is compared, not the exact codes.
        EXPECT_EQ(pieces.feed != 0, whole.feed != 0);
        EXPECT_EQ(pieces.finish != 0, whole.finish != 0);
        EXPECT_EQ(pieces.isDevice, whole.isDevice);
        EXPECT_EQ(pieces.depth, whole.depth);
        EXPECT_EQ(pieces.error, whole.error);
        EXPECT_EQ(pieces.json, whole.json);
    }
}

// One chunking case per fixture file, named the same way as the outcome cases.
INSTANTIATE_TEST_SUITE_P(Fixtures, DocumentChunking, ::testing::ValuesIn(zlmtest::DocumentFiles()), FixtureName);

// Parsers are used again for later documents on the same thread: one left in any state
// must parse the next document as a new one does.
TEST(DocumentReuse, AbandonedParsesLeaveNothingBehind)
{
    // Every fixture body is loaded once and reused across all the prefixes below.
    std::map<std::string, std::string> bodies;
    for (const std::string& file : zlmtest::DocumentFiles())
        bodies[file] = zlmtest::ReadDocument(file);
    // The encoding of a body comes from its first bytes.
    std::string ascii = bodies.at("kestrion-values.xml");
    // Changes the declaration to match the byte order mark added below; this needs the file to
    // contain "UTF-8", since find would otherwise return npos and replace would throw.
    ascii.replace(ascii.find("UTF-8"), 5, "UTF-16");
    // A little-endian UTF-16 byte order mark; each ASCII byte is then followed by a zero byte,
    // which is the UTF-16LE form only for ASCII text.
    std::string utf16 = "\xFF\xFE";
    for (char c : ascii)
        utf16 += std::string{c, '\0'};
    bodies["kestrion-values-utf16"] = utf16;

    // A new thread starts with no parser to use again.
    std::map<std::string, zlmtest::TParse> fresh;
    // Each reference parse runs on its own thread, which is joined at once, so it starts with no
    // parser left from earlier work; name and body are copied into the lambda.
    for (const auto& [name, body] : bodies)
        std::thread([&, name = name, body = body] { fresh[name] = zlmtest::ParseDocument(body, SIZE_MAX); }).join();
    // Guards the hand-built UTF-16 body: if it were not read as a device, comparing later parses
    // with it would prove little.
    ASSERT_TRUE(fresh.at("kestrion-values-utf16").isDevice);

    // Each prefix stops inside a different construct (comment, encoding declaration, byte order
    // mark, processing instruction, attribute value, internal subset, CDATA, namespaced element),
    // and the last is rejected outright.
    const char* const abandoned[] = {
        "<?xml version='1.0' encoding='ISO-8859-1'?><Root><!-- a comment left open",
        "<?xml version='1.0' encoding='UTF-16'?>",
        "\xEF\xBB\xBF<Root><Agent>",
        "<Root><?pi left open",
        "<Root><Agent name='left open",
        "<!DOCTYPE Root [<!ENTITY e 'x'><!ATTLIST Root a CDATA 'd'>",
        "<Root><Agent><![CDATA[left open",
        "<Root xmlns:v='urn:x'><v:Agent><Model>3</Model>",
        "<Root><Agent></Root>", // rejected
    };
    // Every prefix is paired with every body, so each kind of leftover state is checked against
    // every encoding and outcome.
    for (const char* prefix : abandoned) {
        for (const auto& [file, expected] : fresh) {
            {
                // The inner block destroys the state after one Feed without Finish, abandoning the
                // parse midway.
                zlmapi::TXmlParserState left("127.0.0.1", 80, zlmtest::FixedReadTime);
                left.Feed(prefix, std::strlen(prefix));
            }
            // Parsed on the main thread, after the abandoned state, so any parser kept for reuse
            // comes from it.
            const zlmtest::TParse parse = zlmtest::ParseDocument(bodies.at(file), SIZE_MAX);
            // Unlike the chunking test, the exact feed and finish codes must match a fresh parse.
            EXPECT_EQ(parse.feed, expected.feed) << prefix << " then " << file;
            EXPECT_EQ(parse.finish, expected.finish) << prefix << " then " << file;
            EXPECT_EQ(parse.isDevice, expected.isDevice) << prefix << " then " << file;
            EXPECT_EQ(parse.error, expected.error) << prefix << " then " << file;
            EXPECT_EQ(parse.json, expected.json) << prefix << " then " << file;
        }
    }
}

// What the rules put into the record, field by field.
struct TFieldCase
{
    // Fixture file name, as given to zlmtest::ReadDocument.
    const char* file;
    // JSON pointer into the parsed record, such as "/entries/0/unit".
    const char* pointer;
    // Value expected at the pointer; literals become Json by implicit conversion, nullptr becoming
    // JSON null.
    Json expected;
};

// Lets gtest print a failing parameter as file and pointer instead of a raw byte dump.
void PrintTo(const TFieldCase& ACase, std::ostream* AStream)
{
    *AStream << ACase.file << ACase.pointer;
}

class DocumentField : public ::testing::TestWithParam<TFieldCase>
{
};

TEST_P(DocumentField, HasValue)
{
    const TFieldCase& field = GetParam();
    const zlmtest::TParse parse = zlmtest::ParseDocument(zlmtest::ReadDocument(field.file), SIZE_MAX);
    const Json::json_pointer pointer(field.pointer);
    // ASSERT stops the case before at() would throw on a missing pointer.
    ASSERT_TRUE(parse.json.contains(pointer)) << field.file << field.pointer;
    EXPECT_EQ(parse.json.at(pointer), field.expected) << field.file << field.pointer;
}

// One row per checked field; since the row's file and pointer form the gtest name, each file and
// pointer pair must appear only once.
const TFieldCase fieldCases[] = {
    // Identity.
    {"kestrion-values.xml", "/name", "Server room"},
    {"kestrion-values.xml", "/family", "KESTRION"},
    {"kestrion-values.xml", "/model", 3}, // not the Model inside Features
    {"kestrion-values.xml", "/version", "4.2.1_b7"},
    {"kestrion-values.xml", "/xmlVersion", "2.1"},
    {"kestrion-values.xml", "/mac", "00:20:4A:11:22:33"},
    {"kestrion-values.xml", "/ip", "10.0.0.5"},
    {"kestrion-values.xml", "/uptime", 3600},
    {"kestrion-values.xml", "/host", "127.0.0.1"},
    {"kestrion-values.xml", "/readTime", zlmtest::FixedReadTime},
    {"unknown-model.xml", "/family", "UNKNOWN"},
    {"unknown-model.xml", "/model", 7},
    {"unknown-model.xml", "/version", "1.2.3"},
    {"ethmac-in-agent.xml", "/mac", "00:20:4A:00:00:E7"},
    {"ostrel-imei.xml", "/imei", "356938035643809"},
    {"ostrel-imei.xml", "/mac", ""},
    {"devicename-lower.xml", "/name", "Lower case name"},
    {"devicename-lower.xml", "/version", ""}, // Version outside Agent
    {"devicename-upper.xml", "/name", "Agent name"},
    {"cdata-text.xml", "/name", "Lab & <store> & \u03A9 room"},
    {"cdata-text.xml", "/version", "2.0.1"},
    {"latin1-encoding.xml", "/name", "Caf\u00E9"},
    {"external-entity.xml", "/name", "beforeafter"},
    {"skipped-container-in-agent.xml", "/model", 3},
    {"skipped-container-in-agent.xml", "/version", "1.0"},
    {"setup-namespaced.xml", "/family", "ZLM_PENDRA"},
    // Sensors of a family that takes precision from units and values.
    {"kestrion-values.xml", "/entries/0/precision", -2},
    {"kestrion-values.xml", "/entries/0/format", "%.2f"},
    {"kestrion-values.xml", "/entries/0/unit", "C"},
    {"kestrion-values.xml", "/entries/0/state", "NORMAL"},
    {"kestrion-values.xml", "/entries/0/notification", 1},
    {"kestrion-values.xml", "/entries/0/alarm", "ENABLED"},
    {"kestrion-values.xml", "/entries/0/minimum", -10.5},
    {"kestrion-values.xml", "/entries/0/maximum", 40},
    {"kestrion-values.xml", "/entries/0/hysteresis", 0.5},
    {"kestrion-values.xml", "/entries/0/calibration", -0.25},
    {"kestrion-values.xml", "/entries/1/precision", 1},     // LUX, whatever the value's decimals
    {"kestrion-values.xml", "/entries/1/state", "UNKNOWN"}, // code 3 inside the table
    {"kestrion-values.xml", "/entries/1/alarm", "DISABLED"},
    {"kestrion-values.xml", "/entries/2/unit", "C"}, // written as c
    {"kestrion-values.xml", "/entries/2/state", "SENSOR_INVALID"},
    {"kestrion-values.xml", "/entries/2/value", -2147483647},
    {"kestrion-values.xml", "/entries/2/notification", 6},
    {"kestrion-values.xml", "/entries/3/precision", 0},         // Exp ignored
    {"kestrion-values.xml", "/entries/4/type", "BINARY_INPUT"}, // unit s
    {"kestrion-values.xml", "/entries/4/resistance", 470},
    {"brisca-counters-after.xml", "/entries/2/precision", 1},
    {"brisca-counters-after.xml", "/entries/2/alarm", "ENABLED"},
    // Sensors of families that take precision from Exp.
    {"ostrel-imei.xml", "/entries/0/precision", -1},
    {"ostrel-imei.xml", "/entries/0/format", "%.1f"},
    {"ostrel-imei.xml", "/entries/0/value", 3.456},
    {"setup-namespaced.xml", "/entries/0/precision", -2},
    {"setup-namespaced.xml", "/entries/0/state", "ALARM"},
    // Model 43.
    {"talvo-model43.xml", "/entries/0/unit", "WLD"},
    {"talvo-model43.xml", "/entries/0/state", "SENSOR_INVALID"},
    {"talvo-model43.xml", "/entries/0/value", -2147483647},
    {"talvo-model43.xml", "/entries/1/unit", "WLD"},
    {"talvo-model43.xml", "/entries/1/precision", 0},
    {"talvo-model43.xml", "/entries/1/state", "OUT_OF_RANGE_LO"},
    // ID offset, and a family that does not mark invalid values.
    {"corvane-id-offset.xml", "/entries/0/id", 219},
    {"corvane-id-offset.xml", "/entries/0/state", "ALARM"},
    {"corvane-id-offset.xml", "/entries/0/value", -999.9},
    {"corvane-id-offset.xml", "/entries/1/state", "UNKNOWN"},
    // Entries read before Model keep the family they were created with.
    {"entries-before-model.xml", "/entries/0/family", "UNKNOWN"},
    {"entries-before-model.xml", "/entries/0/precision", 0},
    {"entries-before-model.xml", "/entries/1/state", "UNKNOWN"},
    {"entries-before-model.xml", "/entries/1/value", -1000},
    {"entries-before-model.xml", "/entries/2/type", "BINARY_OUTPUT"},
    {"entries-before-model.xml", "/entries/2/mode", "UNKNOWN"},
    {"entries-before-model.xml", "/entries/3/type", "RELAY_OUTPUT"},
    {"entries-before-model.xml", "/entries/3/mode", "ANY_ALARM"},
    // Binary inputs, Counters/E before and after.
    {"kestrion-values.xml", "/entries/5/type", "BINARY_INPUT"},
    {"kestrion-values.xml", "/entries/5/unit", "s"},
    {"kestrion-values.xml", "/entries/5/state", "ALARM"},
    {"kestrion-values.xml", "/entries/5/counter", 17},
    {"kestrion-values.xml", "/entries/5/alarm", "ACTIVE_IF_ON"},
    {"brisca-counters-after.xml", "/entries/0/type", "BINARY_INPUT_COUNTER"},
    {"brisca-counters-after.xml", "/entries/0/counter", 1234},
    {"brisca-counters-after.xml", "/entries/0/alarm", "DISABLED"},
    {"brisca-counters-after.xml", "/entries/1/type", "BINARY_INPUT_COUNTER"},
    {"brisca-counters-after.xml", "/entries/1/state", "SENSOR_INVALID"},
    {"brisca-counters-after.xml", "/entries/1/alarm", "ACTIVE_IF_ON"},
    {"brisca-counters-after.xml", "/entries/2/type", "GENERIC_SENSOR"},
    {"brisca-counters-before.xml", "/entries/0/type", "BINARY_INPUT"},
    {"talvo-model43.xml", "/entries/2/id", 4},
    {"talvo-model43.xml", "/entries/2/type", "BINARY_INPUT"},
    {"talvo-model43.xml", "/entries/2/unit", "s"},
    {"talvo-model43.xml", "/entries/2/state", "ALARM"},
    // Binary outputs.
    {"kestrion-values.xml", "/entries/6/type", "RELAY_OUTPUT"},
    {"kestrion-values.xml", "/entries/6/mode", "ANY_ALARM"},
    {"kestrion-values.xml", "/entries/6/state", "NORMAL"},
    {"kestrion-values.xml", "/entries/6/value", 1},
    {"kestrion-values.xml", "/entries/7/type", "DTR_OUTPUT"},
    {"kestrion-values.xml", "/entries/7/mode", "UNKNOWN"},
    {"kestrion-values.xml", "/entries/8/type", "BINARY_OUTPUT"},
    {"kestrion-values.xml", "/entries/8/typeCode", 7},
    {"setup-namespaced.xml", "/entries/1/type", "BINARY_OUTPUT"},
    // Meters and their values.
    {"meters.xml", "/meters/0/id", 7},
    {"meters.xml", "/meters/0/name", "Heat meter"},
    {"meters.xml", "/meters/0/secondaryAddress", "12345678"},
    {"meters.xml", "/meters/1/id", 8},
    {"meters.xml", "/meters/1/name", ""},
    {"meters.xml", "/entries/0/meter", 7},
    {"meters.xml", "/entries/0/precision", -1},
    {"meters.xml", "/entries/0/unit", "kWh"},
    {"meters.xml", "/entries/1/format", "%.3f"},
    {"meters.xml", "/entries/2/meter", 8},
    {"meters.xml", "/entries/2/id", 0},
    {"kestrion-values.xml", "/entries/0/meter", nullptr},
};

// The name joins the file's FixtureName with the pointer's, so kestrion-values.xml with
// /entries/0/unit becomes "kestrion_values_entries_0_unit".
INSTANTIATE_TEST_SUITE_P(Fixtures, DocumentField, ::testing::ValuesIn(fieldCases),
                         [](const ::testing::TestParamInfo<TFieldCase>& AInfo) {
                             // Appending ".xml" lets FixtureName strip four characters from the
                             // pointer too, leaving it whole.
                             return FixtureName({AInfo.param.file, AInfo.index}) +
                                    FixtureName({std::string(AInfo.param.pointer) + ".xml", AInfo.index});
                         });

// Entry IDs in list order: outputs 1151 to 1158 are dropped, neighbours stay.
TEST(DocumentEntries, IdsInDocumentOrder)
{
    // Each case lists the expected "id" of every entry, in the order the entries appear in the
    // record.
    const struct
    {
        const char* file;
        std::vector<int> ids;
    } cases[] = {
        {"kestrion-values.xml", {1, 2, 3, 4, 5, 10, 1150, 1159, 1160}},
        {"meters.xml", {1, 2, 0}},
        {"entries-before-model.xml", {1, 2, 7, 8}},
        {"devicename-lower.xml", {}},
    };
    // The kestrion case expects nine ids, which matches field rows up to /entries/8 for that file.
    for (const auto& item : cases) {
        const zlmtest::TParse parse = zlmtest::ParseDocument(zlmtest::ReadDocument(item.file), SIZE_MAX);
        std::vector<int> ids;
        // at("entries") throws if the key is missing, so even devicename-lower.xml, with no
        // entries, must produce an empty array.
        for (const Json& entry : parse.json.at("entries"))
            ids.push_back(entry.at("id").get<int>());
        EXPECT_EQ(ids, item.ids) << item.file;
    }
}

TEST(DocumentDepth, OpenContainerLeavesDepth)
{
    // The fixture ends with two containers still open, and depth reports how many.
    EXPECT_EQ(zlmtest::ParseDocument(zlmtest::ReadDocument("unclosed-container.xml"), SIZE_MAX).depth, 2);
}

// Numbers read like atoi/atof, whatever follows them; strings are kept as written.
TEST(DocumentNumbers, ReadAsWritten)
{
    // Each row wraps one entry field in a minimal device body and reads one field of the first
    // entry.
    const struct
    {
        const char* entry;
        const char* pointer;
        Json expected;
    } cases[] = {
        {"<Value> 21.5</Value>", "/value", 21.5},
        {"<Value> 21.5</Value>", "/precision", -1},
        {"<Value>21.50 </Value>", "/precision", -3}, // the text is not trimmed
        {"<Value>abc</Value>", "/value", 0},
        {"<Value>1e3</Value>", "/value", 1000},
        {"<Value>12kg</Value>", "/value", 12},
        {"<Min>-0.5</Min>", "/minimum", -0.5},
        {"<ID> 42x</ID>", "/id", 42},
        {"<ID>99999999999</ID>", "/id", 2147483647}, // saturates
        {"<ID>-99999999999</ID>", "/id", -2147483648LL},
        {"<Name> padded </Name>", "/name", " padded "},
        {"<State>-1</State>", "/state", "UNKNOWN"},
        // Forms a plain decimal reader would refuse or read differently.
        {"<Value>+2.5</Value>", "/value", 2.5},
        {"<Value>0x10</Value>", "/value", 16},
        {"<Value>1.</Value>", "/value", 1},
        {"<Value>-</Value>", "/value", 0},
        {"<ID>+7</ID>", "/id", 7},
        {"<ID>0x10</ID>", "/id", 0},
        {"<ID>\t9</ID>", "/id", 9},
    };
    for (const auto& item : cases) {
        // Model and MAC inside Agent make this minimal body a device document, which the ASSERT
        // below relies on.
        const std::string body = std::string("<Root><Agent><Model>3</Model><MAC>m</MAC></Agent><SenSet><Entry>") +
                                 item.entry + "</Entry></SenSet></Root>";
        const zlmtest::TParse parse = zlmtest::ParseDocument(body, SIZE_MAX);
        ASSERT_TRUE(parse.isDevice) << item.entry;
        EXPECT_EQ(parse.json.at("entries").at(0).at(Json::json_pointer(item.pointer)), item.expected) << item.entry;
    }
}

// Element names match with ASCII case ignored, and only whole.
TEST(DocumentNames, CaseIgnoredWholeNamesOnly)
{
    // The unaltered file's record is the reference that both case-changed copies must reproduce.
    const std::string original = zlmtest::ReadDocument("kestrion-values.xml");
    const zlmtest::TParse reference = zlmtest::ParseDocument(original, SIZE_MAX);
    ASSERT_TRUE(reference.isDevice);
    for (const bool upper : {true, false}) {
        std::string body = original;
        // Rewrites names in start and end tags, skipping processing instructions and declarations;
        // text and attribute values stay unchanged, so the record must not differ.
        for (std::size_t i = 0; i + 1 < body.size(); ++i) {
            if (body[i] != '<' || body[i + 1] == '?' || body[i + 1] == '!')
                continue;
            // Stops at '>' or the first space, so attribute names keep their case; '/' in end tags
            // is left as is by toupper and tolower.
            for (std::size_t j = i + 1; j < body.size() && body[j] != '>' && body[j] != ' '; ++j)
                body[j] = static_cast<char>(upper ? toupper(body[j]) : tolower(body[j]));
        }
        const zlmtest::TParse parse = zlmtest::ParseDocument(body, SIZE_MAX);
        ASSERT_TRUE(parse.isDevice) << (upper ? "upper" : "lower");
        EXPECT_EQ(parse.json, reference.json) << (upper ? "upper" : "lower");
    }

    // Names close to a known one must not match: a prefix, an extension, a repetition or a name
    // with non-ASCII bytes.
    const struct
    {
        const char* field;
        const char* pointer;
        Json expected;
    } nearMisses[] = {
        {"<Valu>5</Valu>", "/value", 0},
        {"<Values>5</Values>", "/value", 0},
        {"<ValueValueValue>5</ValueValueValue>", "/value", 0},
        {"<N\xC3\xA1me>x</N\xC3\xA1me>", "/name", ""},
        {"<Name/>", "/name", ""},
        {"<nAmE>x</nAmE>", "/name", "x"},
    };
    for (const auto& item : nearMisses) {
        const std::string body = std::string("<Root><Agent><Model>3</Model><MAC>m</MAC></Agent><SenSet><Entry>") +
                                 item.field + "</Entry></SenSet></Root>";
        const zlmtest::TParse parse = zlmtest::ParseDocument(body, SIZE_MAX);
        ASSERT_TRUE(parse.isDevice) << item.field;
        EXPECT_EQ(parse.json.at("entries").at(0).at(Json::json_pointer(item.pointer)), item.expected) << item.field;
    }
}

// A name inside SenSet before any Meter has no meter to name; a Val outside Meter has none.
TEST(DocumentMeters, NothingToActOn)
{
    // Name and SecAddress appear before any Meter, and Val sits outside a Meter.
    const zlmtest::TParse parse = zlmtest::ParseDocument(
        "<Root><SenSet><Name>x</Name><SecAddress>y</SecAddress><Val id='3'><Value>1</Value></Val></SenSet></Root>",
        SIZE_MAX);
    // Neither Name nor SecAddress creates a meter when no Meter has been opened.
    EXPECT_TRUE(parse.json.at("meters").empty());
    ASSERT_EQ(parse.json.at("entries").size(), 1u);
    // The Val still becomes an entry, with its id taken from the attribute and a null meter.
    EXPECT_EQ(parse.json.at("entries").at(0).at("meter"), nullptr);
    EXPECT_EQ(parse.json.at("entries").at(0).at("id"), 3);
}

// Only a first attribute named id counts.
TEST(DocumentAttributes, FirstIdOnly)
{
    // The attribute name matches without regard to case, but only as the first attribute;
    // otherwise the id stays 0.
    const struct
    {
        const char* tag;
        int id;
    } cases[] = {{"<Input id='5'>", 5}, {"<Input ID='6'>", 6}, {"<Input x='1' id='7'>", 0}, {"<Input>", 0}};
    for (const auto& item : cases) {
        // Input directly under Root is enough to create an entry.
        const zlmtest::TParse parse =
            zlmtest::ParseDocument(std::string("<Root>") + item.tag + "<Name>n</Name></Input></Root>", SIZE_MAX);
        EXPECT_EQ(parse.json.at("entries").at(0).at("id"), item.id) << item.tag;
    }
}

TEST(DocumentReadTime, ZeroMeansNow)
{
    const std::string body = zlmtest::ReadDocument("unknown-model.xml");
    // A nonzero read time given to the constructor is kept as the record's time.
    zlmapi::TXmlParserState given("h", 1, 1234);
    given.Feed(body.data(), body.size());
    EXPECT_EQ(given.Device()->ReadTime, 1234);

    // With 0 the time is taken during Feed, not at construction, so it must lie between these two
    // clock readings.
    const std::int64_t before = time(nullptr);
    zlmapi::TXmlParserState now("h", 1, 0);
    // Device() already returns a record before any block is fed.
    EXPECT_EQ(now.Device()->ReadTime, 0);
    now.Feed(body.data(), body.size());
    EXPECT_GE(now.Device()->ReadTime, before);
    EXPECT_LE(now.Device()->ReadTime, static_cast<std::int64_t>(time(nullptr)));
}

TEST(DocumentState, FirstDataHookAndOwnership)
{
    // Counts calls to the hook and records whether the libxml2 parser existed at that moment.
    class TCounting : public zlmapi::TXmlParserState
    {
    public:
        TCounting() : TXmlParserState("h", 1, 1) {}
        int calls = 0;
        bool startedAtCall = true;

    protected:
        void OnFirstData() override
        {
            ++calls;
            startedAtCall = ParserStarted();
        }
    };

    TCounting state;
    EXPECT_FALSE(state.ParserStarted());
    const std::string body = zlmtest::ReadDocument("unknown-model.xml");
    // Feeding one byte at a time gives the hook many chances to run again.
    for (char c : body)
        ASSERT_EQ(state.Feed(&c, 1), 0);
    // The hook runs once, on the first data, before the parser is created.
    EXPECT_EQ(state.calls, 1);
    EXPECT_FALSE(state.startedAtCall);
    EXPECT_TRUE(state.ParserStarted());
    ASSERT_TRUE(state.IsDeviceDocument());
    // TakeDevice hands the record over to the caller; a second call then returns null.
    std::unique_ptr<zlmapi::TDeviceRecord> device(state.TakeDevice());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ModelNumber, 7);
    EXPECT_EQ(state.TakeDevice(), nullptr);

    // Blocks after the hand-over must not touch the record that left.
    zlmapi::TXmlParserState early("h", 1, 1);
    // The head stops inside Agent, so the record is taken while the document is still open.
    const std::string head = "<Root><Agent><Model>7</Model>";
    const std::string tail = "<MAC>m</MAC></Agent><SenSet><Entry/></SenSet></Root>";
    ASSERT_EQ(early.Feed(head.data(), head.size()), 0);
    std::unique_ptr<zlmapi::TDeviceRecord> taken(early.TakeDevice());
    // The tail's MAC and Entry must land nowhere: the taken record keeps no MAC and no entries.
    EXPECT_EQ(early.Feed(tail.data(), tail.size()), 0);
    EXPECT_EQ(taken->Mac, "");
    EXPECT_TRUE(taken->Entries.empty());
    // With the record gone, the state no longer reports a device document.
    EXPECT_FALSE(early.IsDeviceDocument());
}

// After libxml2 rejects a block, the state never reports a device, even with
// every flag set.
TEST(DocumentState, RejectedBodyIsNeverADevice)
{
    // First a complete device document, so every flag a device needs is already set.
    const std::string good = zlmtest::ReadDocument("unknown-model.xml");
    zlmapi::TXmlParserState state("h", 1, 1);
    ASSERT_EQ(state.Feed(good.data(), good.size()), 0);
    ASSERT_TRUE(state.IsDeviceDocument());
    // A second root element after the first is content libxml2 rejects.
    const int result = state.Feed("<More/>", 7);
    EXPECT_NE(result, 0);
    EXPECT_FALSE(state.IsDeviceDocument());
    // The failure is sticky: later Feed and Finish calls return the same code without parsing.
    EXPECT_EQ(state.Feed("x", 1), result);
    EXPECT_EQ(state.Finish(), result);
    // The libxml2 message is kept without its trailing newline.
    EXPECT_EQ(state.ErrorText(), "Extra content at the end of the document");
}

namespace {

// Creates a unique directory under /tmp and removes it with everything in it on destruction.
class TTempDir
{
public:
    TTempDir()
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/zlm-docs-XXXXXX";
        path = mkdtemp(pattern);
    }
    // Runs rm -rf through the shell; the single quotes keep the path as one argument.
    ~TTempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string Write(const std::string& AName, const std::string& AText) const
    {
        const std::string file = path + "/" + AName;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(file) << AText;
        return file;
    }
    std::string path;
};

// Peak resident set size of this process, which Linux reports in kilobytes.
long MaxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is a high-water mark, so the difference of two readings is zero unless memory use
    // passes the earlier peak.
    return usage.ru_maxrss;
}

} // namespace

// Neither files nor the network are reached, whatever the body declares. The listening
// socket would see any attempt to fetch the DTD.
TEST(DocumentSafety, NoExternalResourceIsLoaded)
{
    TTempDir dir;
    // The file contents are markers: neither may appear in a parsed name if no file was read.
    const std::string secret = dir.Write("secret.txt", "TOPSECRET");
    const std::string dtd = dir.Write("device.dtd", "<!ENTITY fromdtd \"FROMDTD\">");

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // A zeroed address leaves port 0, so bind lets the kernel choose a free loopback port, which
    // getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once listening, the kernel completes any incoming connection into the backlog of 4 even
    // though none is accepted during parsing.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Non-blocking, so the final accept returns -1 at once when nothing connected instead of
    // hanging.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    const std::string http = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/device.dtd";

    const std::string agent = "<Root><Agent><Model>3</Model><MAC>m</MAC><DeviceName>a";
    // Bodies cover an external DTD over HTTP and file, external general and parameter entities, a
    // stylesheet processing instruction and an XInclude of the secret file.
    const std::string bodies[] = {
        "<!DOCTYPE Root SYSTEM \"" + http + "\">" + agent + "&fromdtd;b</DeviceName></Agent></Root>",
        "<!DOCTYPE Root SYSTEM \"file://" + dtd + "\">" + agent + "&fromdtd;b</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [<!ENTITY s SYSTEM \"file://" + secret + "\">]>" + agent + "&s;b</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [<!ENTITY s SYSTEM \"" + http + "\">]>" + agent + "&s;b</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [<!ENTITY % p SYSTEM \"" + http + "\"> %p;]>" + agent +
            "&fromdtd;b</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]>" + agent +
            "&fromdtd;b</DeviceName></Agent></Root>",
        "<?xml-stylesheet href=\"" + http + "\"?>" + agent + "b</DeviceName></Agent></Root>",
        agent + "<x xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://" + secret +
            "\" parse=\"text\"/></x>b</DeviceName></Agent></Root>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const zlmtest::TParse parse = zlmtest::ParseDocument(body, SIZE_MAX);
        // Each body places "a" and "b" around the reference, so only the expanded text could bring
        // a marker into the name.
        const std::string name = parse.json.at("name").get<std::string>();
        EXPECT_EQ(name.find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(name.find("FROMDTD"), std::string::npos);
        // A body may be refused outright, but if it is not, it must still read as a device without
        // the external content.
        EXPECT_TRUE(parse.isDevice || !parse.error.empty());
    }
    // A queued connection would make accept succeed, which would show the parser reached the URL.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the parser connected to the DTD's host";
    close(listener);
}

// Entity expansion bombs fail at once instead of growing; the bounds are generous
// next to what an expansion would take (gigabytes).
TEST(DocumentSafety, EntityBombsAreRejectedSmall)
{
    // Entity a is 1000 characters; b to j each hold ten references to the one before, so j would
    // expand to 1000 times 10^9, that is 10^12 characters.
    std::string declarations = "<!ENTITY a \"" + std::string(1000, 'a') + "\">";
    std::string previous = "a";
    for (char name = 'b'; name <= 'j'; ++name) {
        std::string value;
        for (int i = 0; i < 10; ++i)
            value += "&" + previous + ";";
        declarations += std::string("<!ENTITY ") + name + " \"" + value + "\">";
        previous = std::string(1, name);
    }
    const std::string agent = "<Agent><Model>3</Model><MAC>m</MAC><DeviceName>";
    // The bombs are used in element text, in an attribute value and in an attribute default from
    // the internal subset, beside the fixture file.
    const std::string bodies[] = {
        zlmtest::ReadDocument("entity-bomb.xml"),
        "<!DOCTYPE Root [" + declarations + "]><Root>" + agent + "&j;</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [" + declarations + "]><Root x=\"&j;\">" + agent + "</DeviceName></Agent></Root>",
        "<!DOCTYPE Root [" + declarations + "<!ATTLIST Root x CDATA \"&j;\">]><Root>" + agent +
            "</DeviceName></Agent></Root>",
    };
    // Measured once before all bodies, so the bound below covers every parse together.
    const long before = MaxRssKb();
    for (const std::string& body : bodies) {
        // Each bomb is fed whole and one byte at a time, since chunking must not change the
        // outcome.
        for (std::size_t chunk : {SIZE_MAX, std::size_t(1)}) {
            const zlmtest::TParse parse = zlmtest::ParseDocument(body, chunk);
            EXPECT_FALSE(parse.isDevice);
            // Each bomb must fail with an error saying an entity is not defined.
            EXPECT_NE(parse.error.find("not defined"), std::string::npos) << parse.error;
            EXPECT_LT(parse.json.at("name").get<std::string>().size(), 100u);
        }
    }
    // 64 * 1024 kilobytes, a 64 MiB bound on growth beyond the earlier peak.
    EXPECT_LT(MaxRssKb() - before, 64 * 1024);
}

// Copies of a long name into many entries, or one endless text, stop at the limit.
TEST(DocumentSafety, RecordGrowthIsBounded)
{
    // A 1 MiB name; bodyWith repeats an empty Entry after it as often as asked.
    const std::string name(1024 * 1024, 'n');
    auto bodyWith = [&](int AEntries) {
        std::string body = "<Root><Agent><Model>3</Model><MAC>m</MAC><DeviceName>" + name + "</DeviceName></Agent>";
        body += "<SenSet>";
        for (int i = 0; i < AEntries; ++i)
            body += "<Entry/>";
        return body + "</SenSet></Root>";
    };
    // With 10 entries the record stays within the limit and the body is a device.
    const zlmtest::TParse small = zlmtest::ParseDocument(bodyWith(10), SIZE_MAX);
    EXPECT_TRUE(small.isDevice);
    // With 80 entries the record exceeds the limit; 4096-byte blocks show the check also happens
    // between blocks.
    const zlmtest::TParse large = zlmtest::ParseDocument(bodyWith(80), 4096);
    EXPECT_FALSE(large.isDevice);
    EXPECT_NE(large.feed, 0);
    EXPECT_EQ(large.error, "Device document too large");

    zlmapi::TXmlParserState state("h", 1, 1);
    const std::string start = "<Root><Agent><Model>3</Model><MAC>m</MAC><DeviceName>";
    ASSERT_EQ(state.Feed(start.data(), start.size()), 0);
    int result = 0;
    // Keeps feeding 1 MiB blocks of name text until one fails; the bound on fed stops the loop
    // once more than MaxDocumentBytes were fed, so a missing limit ends as a failed EXPECT rather
    // than an endless loop.
    for (std::size_t fed = 0; result == 0 && fed <= zlmapi::TXmlParserState::MaxDocumentBytes; fed += name.size())
        result = state.Feed(name.data(), name.size());
    EXPECT_NE(result, 0);
    EXPECT_EQ(state.ErrorText(), "Device document too large");
    EXPECT_FALSE(state.IsDeviceDocument());
}

// A body announced beyond the limit is refused at its first block, whatever the block holds;
// one announced within it, or not at all, is read as usual.
TEST(DocumentSafety, AnnouncedLengthBeyondTheLimitIsRefusedAtOnce)
{
    const std::string body = zlmtest::ReadDocument("kestrion-values.xml");
    const std::uint64_t limit = zlmapi::TXmlParserState::MaxDocumentBytes;
    // Announce comes before the first Feed; 0 stands for no announced length.
    const struct
    {
        std::uint64_t announced;
        bool refused;
    } cases[] = {{0, false},        {body.size(), false}, {limit, false},
                 {limit + 1, true}, {100ULL << 20, true}, {UINT64_MAX, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        zlmapi::TXmlParserState state("h", 1, 1);
        state.Announce(c.announced);
        const int result = state.Feed(body.data(), body.size());
        EXPECT_EQ(result != 0, c.refused);
        if (c.refused) {
            EXPECT_EQ(state.ErrorText(), "Device document too large");
            EXPECT_FALSE(state.IsDeviceDocument());
            // RootSeen stays false because the refusal comes before libxml2 reads any of the
            // block.
            EXPECT_FALSE(state.RootSeen()) << "nothing of the body was parsed";
        } else {
            // Accepted bodies must also finish cleanly, with the error text printed if they do
            // not.
            EXPECT_EQ(state.Finish(), 0) << state.ErrorText();
            EXPECT_TRUE(state.IsDeviceDocument());
        }
    }
}
