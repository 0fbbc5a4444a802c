// What the simulator serves must read as a device document through the SDK's own parser,
// fed in blocks as the document session feeds a reply body.

#include "TDevsimProcess.h"
#include "THttp.h"

#include "TDeviceRecord.h"
#include "TFamilyEntry.h"
#include "TIoTypeEntry.h"
#include "TUnitEntry.h"
#include "TVocabularies.h"
#include "TXmlParserState.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

struct Parsed
{
    bool device = false;
    std::string error;
    std::unique_ptr<zlmapi::TDeviceRecord> record;
};

// Feeds the body to the parser in consecutive slices of block bytes, the last one shorter: a
// 20-byte body with block 7 goes in as 7, 7 and 6 bytes. The first nonzero Feed ends the loop with
// that error, and the document is then neither checked nor finished.
Parsed parseInBlocks(const std::string& body, std::size_t block)
{
    zlmapi::TXmlParserState state("127.0.0.1", 80, 0);
    Parsed parsed;
    for (std::size_t at = 0; at < body.size(); at += block) {
        if (state.Feed(body.data() + at, std::min(block, body.size() - at)) != 0) {
            parsed.error = state.ErrorText();
            return parsed;
        }
    }
    // The && means Finish runs only once the state has recognised a device document. The error
    // text is read either way, so a failed Finish still reports why.
    parsed.device = state.IsDeviceDocument() && state.Finish() == 0;
    parsed.error = state.ErrorText();
    if (parsed.device)
        parsed.record.reset(state.TakeDevice());
    return parsed;
}

// A linear search that returns the first entry whose name matches exactly. It gives nullptr when
// none does, which is why callers ASSERT_NE before they dereference.
const zlmapi::TIoEntry* entryNamed(const zlmapi::TDeviceRecord& record, const std::string& name)
{
    for (const auto& entry : record.Entries) {
        if (entry->Name == name)
            return entry.get();
    }
    return nullptr;
}

struct ParserCase
{
    const char* family;
    int model;
};

// Lets gtest print a case as family and model in failure messages instead of raw bytes.
void PrintTo(const ParserCase& c, std::ostream* os)
{
    *os << c.family << " " << c.model;
}

// Order matters: SetUpTestSuite adds the devices in this order, so a case's position is its device
// index in the simulator. Models must stay distinct for index() to find the right one.
const std::vector<ParserCase> parserCases = {
    {"KESTRION", 3},    {"KESTRION", 68},   {"BRISCA", 2},      {"ZLM_TALVO", 33}, {"ZLM_TALVO", 43},
    {"ZLM_PENDRA", 45}, {"ZLM_OSTREL", 53}, {"ZLM_OSTREL", 54}, {"CORVANE", 72},   {"CORVANE", 73},
};

} // namespace

class ParsedDocuments : public ::testing::TestWithParam<ParserCase>
{
protected:
    // All cases share one simulator process. Every device has the same address and port 0, so
    // tests read each device's URL back from the simulator by index and never assume a port. The
    // version set here is the one AreDeviceDocumentsOfTheirFamily expects back.
    static void SetUpTestSuite()
    {
        xmlInitParser();
        zlmapi::TVocabularies::Init();
        json devices = json::array();
        for (const ParserCase& c : parserCases)
            devices.push_back({{"address", "127.0.0.11"}, {"port", 0}, {"model", c.model}, {"version", "6.7.8_b9"}});
        sim_ = new TDevsimProcess;
        ASSERT_TRUE(sim_->start({{"devices", devices}})) << sim_->failure();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }

    // Finds the parameter's device by model number and returns the first match, falling back to 0.
    // For example, ZLM_TALVO 43 gives 4.
    std::size_t index() const
    {
        for (std::size_t i = 0; i < parserCases.size(); ++i) {
            if (parserCases[i].model == GetParam().model)
                return i;
        }
        return 0;
    }

    static TDevsimProcess* sim_;
};

TDevsimProcess* ParsedDocuments::sim_ = nullptr;

// Both documents of each device are parsed twice, once as a single block and once in 7-byte
// blocks. Either way the parse must yield the same family, model, firmware, name and identity.
TEST_P(ParsedDocuments, AreDeviceDocumentsOfTheirFamily)
{
    const ParserCase& c = GetParam();
    const json device = sim_->device(index());
    for (const char* path : {"/values.xml", "/setup.xml"}) {
        const std::string body = THttp::get(sim_->url(index(), path)).body;
        // One block, and small blocks that split names, text and multi-byte characters.
        for (std::size_t block : {body.size(), std::size_t(7)}) {
            SCOPED_TRACE(std::string(path) + " in blocks of " + std::to_string(block));
            Parsed parsed = parseInBlocks(body, block);
            ASSERT_TRUE(parsed.device) << parsed.error << "\n" << body;
            const zlmapi::TDeviceRecord& record = *parsed.record;
            EXPECT_EQ(record.Family->Key, c.family);
            EXPECT_EQ(record.ModelNumber, c.model);
            EXPECT_EQ(record.FirmwareVersion, "6.7.8_b9");
            EXPECT_EQ(record.Name, device["name"].get<std::string>());
            // Families that identify by IMEI must match the IMEI and leave the MAC empty. Every
            // other family is checked on its MAC alone.
            if (record.Family->IdentifiesByImei) {
                EXPECT_EQ(record.Imei, device["imei"].get<std::string>());
                EXPECT_TRUE(record.Mac.empty());
            } else {
                EXPECT_EQ(record.Mac, device["mac"].get<std::string>());
            }
        }
    }
}

// Parsed in 64-byte blocks. The branches are tried in order, so the ZLM_TALVO model 43 branch must
// stay ahead of the general ZLM_TALVO one, or that model would only get the input count check.
TEST_P(ParsedDocuments, ValuesFillTheRecord)
{
    const ParserCase& c = GetParam();
    Parsed parsed = parseInBlocks(THttp::get(sim_->url(index(), "/values.xml")).body, 64);
    ASSERT_TRUE(parsed.device) << parsed.error;
    const zlmapi::TDeviceRecord& record = *parsed.record;
    EXPECT_FALSE(record.Entries.empty());
    EXPECT_GE(record.Uptime, 0);
    const std::string family = c.family;
    if (family == "KESTRION") {
        const zlmapi::TIoEntry* probe = entryNamed(record, "Probe 3");
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->State->Key, "SENSOR_INVALID");
        ASSERT_NE(entryNamed(record, "Siren"), nullptr);
        EXPECT_EQ(entryNamed(record, "Siren")->Type->Key, "RELAY_OUTPUT");
    } else if (family == "BRISCA") {
        ASSERT_NE(entryNamed(record, "Pulse meter"), nullptr);
        EXPECT_EQ(entryNamed(record, "Pulse meter")->Type->Key, "BINARY_INPUT_COUNTER");
        EXPECT_EQ(entryNamed(record, "Pulse meter")->Counter, 4711);
    } else if (family == "ZLM_TALVO" && c.model == 43) {
        ASSERT_NE(entryNamed(record, "Water leak"), nullptr);
        EXPECT_EQ(entryNamed(record, "Water leak")->Unit->Key, "WLD");
    } else if (family == "ZLM_TALVO" || family == "ZLM_OSTREL") {
        const auto inputs = std::count_if(record.Entries.begin(), record.Entries.end(),
                                          [](const auto& entry) { return entry->Type->Key == "BINARY_INPUT"; });
        EXPECT_GE(inputs, 1);
    } else if (family == "ZLM_PENDRA") {
        ASSERT_NE(entryNamed(record, "Current"), nullptr);
        EXPECT_EQ(entryNamed(record, "Current")->Format, "%.1f");
    } else if (family == "CORVANE") {
        ASSERT_EQ(record.Meters.size(), 1u);
        EXPECT_EQ(record.Meters[0]->SecondaryAddress, "12345678");
        const zlmapi::TIoEntry* energy = entryNamed(record, "Energy");
        ASSERT_NE(energy, nullptr);
        // Compares addresses: the entry must point at the very meter object held in Meters.
        EXPECT_EQ(energy->Meter, record.Meters[0].get());
        EXPECT_EQ(energy->Unit->Key, "kWh");
        EXPECT_EQ(entryNamed(record, "Meter cabinet")->Id, 1 + 214);
    }
}

// Names each case as family_model, for example ZLM_TALVO_43; the pairs in parserCases keep the
// names unique.
INSTANTIATE_TEST_SUITE_P(Families, ParsedDocuments, ::testing::ValuesIn(parserCases),
                         [](const ::testing::TestParamInfo<ParserCase>& info) {
                             return std::string(info.param.family) + "_" + std::to_string(info.param.model);
                         });

struct BrokenCase
{
    const char* fault;
    const char* path;
};

void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.fault << " " << c.path;
}

class BrokenDocuments : public ::testing::TestWithParam<BrokenCase>
{
};

// Each case starts its own single-device simulator. With an empty fault the device serves only its
// setup document, so /values.xml returns the 404 page.
TEST_P(BrokenDocuments, AreNotDeviceDocuments)
{
    xmlInitParser();
    zlmapi::TVocabularies::Init();
    const BrokenCase& c = GetParam();
    json device = {{"address", "127.0.0.12"}, {"port", 0}, {"family", "ZLM_PENDRA"}};
    // Checks the first character, so only an empty fault string takes the setup-only branch.
    if (*c.fault)
        device["fault"] = c.fault;
    else
        device["document"] = "setup";
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({device})}})) << sim.failure();
    const std::string body = THttp::get(sim.url(0, c.path)).body;
    // A block one byte longer than the body means at most one Feed call, and none at all for an
    // empty body, so the verdict comes from a single feed plus Finish.
    EXPECT_FALSE(parseInBlocks(body, body.size() + 1).device) << body;
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenDocuments,
                         ::testing::Values(BrokenCase{"malformed-xml", "/values.xml"},
                                           BrokenCase{"malformed-xml", "/setup.xml"},
                                           BrokenCase{"no-model", "/values.xml"}, BrokenCase{"no-model", "/setup.xml"},
                                           BrokenCase{"not-found", "/values.xml"},
                                           BrokenCase{"", "/values.xml"}), // setup-only device: its 404 page
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                             // An empty fault is named setup-only, and every non-alphanumeric
                             // character becomes '_'. For example, no-model with /setup.xml
                             // becomes no_model_setup_xml.
                             std::string name =
                                 std::string(*info.param.fault ? info.param.fault : "setup-only") + info.param.path;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });
