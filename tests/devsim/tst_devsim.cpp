// The simulator as a black box: started as its own process on loopback, spoken to over HTTP,
// checked through what it serves and what its control endpoint reports.

#include "TDevsimProcess.h"
#include "THttp.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// Short outages keep the tests quick; the defaults are checked once below.
json scenarioWith(const json& devices)
{
    // Port 0 leaves each device's port to the simulator, and url() later looks it up. Flash and
    // save times of 700 ms keep the outage tests short, while a device entry may still set its own
    // flashMs or saveMs.
    return {{"defaults", {{"port", 0}, {"flashMs", 700}, {"saveMs", 700}}}, {"devices", devices}};
}

std::string sha256(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 the digest is 32 bytes, each printed as two lowercase hex digits. The result is
    // a 64-character string to compare with the sha256 field the simulator reports.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

xmlDoc* parse(const std::string& xml)
{
    // NONET blocks network fetches, and NOERROR/NOWARNING keep libxml2 quiet on documents that are
    // broken on purpose. The result is null when the document is not well-formed.
    return xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "doc.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

bool wellFormed(const std::string& xml)
{
    xmlDoc* doc = parse(xml);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// Depth-first in document order: an element's children are searched before its next sibling.
// node->name carries no prefix, so "Root" also matches <set:Root>.
const xmlNode* findElement(const xmlNode* node, const std::string& name)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (name == reinterpret_cast<const char*>(node->name))
            return node;
        if (const xmlNode* inner = findElement(node->children, name))
            return inner;
    }
    return nullptr;
}

// Text of the first element of that (local) name; "<none>" when there is none.
std::string textOf(const std::string& xml, const std::string& name)
{
    xmlDoc* doc = parse(xml);
    if (!doc)
        return "<not well-formed>";
    std::string text = "<none>";
    if (const xmlNode* element = findElement(xmlDocGetRootElement(doc), name)) {
        // xmlNodeGetContent joins all text below the element with entities resolved, so "Boiler
        // &amp; pumps" comes back as "Boiler & pumps".
        xmlChar* content = xmlNodeGetContent(element);
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return text;
}

std::string rootName(const std::string& xml)
{
    xmlDoc* doc = parse(xml);
    if (!doc)
        return "<not well-formed>";
    const xmlNode* root = xmlDocGetRootElement(doc);
    // The prefix is added back when present, so <val:Root xmlns:val="..."> gives "val:Root" and
    // plain <Root> gives "Root".
    std::string name = reinterpret_cast<const char*>(root->name);
    if (root->ns && root->ns->prefix)
        name = std::string(reinterpret_cast<const char*>(root->ns->prefix)) + ":" + name;
    xmlFreeDoc(doc);
    return name;
}

// The first line is the version header that the simulator reads from an image. It is followed by
// 3000 filler bytes.
const std::string image210 = "ZLMFW version=2.1.0\n" + std::string(3000, '\x5a');

} // namespace

// ---------------------------------------------------------------------------------------------
// Documents of every family

struct FamilyCase
{
    const char* family;
    int model;
    // Identity comes from "MAC", "EthMAC" or "IMEI", depending on the family.
    const char* identity; // the element that identifies the device
    // The element that holds the device name; ZLM_OSTREL spells it in lower case.
    const char* nameElement;
    // Expected root names including their prefix, as rootName() returns them.
    const char* valuesRoot;
    const char* setupRoot;
};

// gtest uses this to print the parameter in failure messages instead of a raw byte dump.
void PrintTo(const FamilyCase& c, std::ostream* os)
{
    *os << c.family;
}

class FamilyDocuments : public ::testing::TestWithParam<FamilyCase>
{
protected:
    static void SetUpTestSuite()
    {
        json devices = json::array();
        for (const FamilyCase& c : cases())
            devices.push_back({{"address", "127.0.0.2"}, {"model", c.model}, {"version", "4.5.6_b78"}});
        // Held through a raw static pointer because the suite's fixtures are per test. Deleting it
        // in TearDownTestSuite stops the child through the destructor.
        sim_ = new TDevsimProcess;
        ASSERT_TRUE(sim_->start(scenarioWith(devices))) << sim_->failure();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }

public:
    static const std::vector<FamilyCase>& cases()
    {
        static const std::vector<FamilyCase> list = {
            {"KESTRION", 3, "MAC", "DeviceName", "Root", "Root"},
            {"BRISCA", 2, "MAC", "DeviceName", "Root", "Root"},
            {"ZLM_TALVO", 33, "MAC", "DeviceName", "val:Root", "set:Root"},
            {"ZLM_TALVO", 43, "MAC", "DeviceName", "val:Root", "set:Root"},
            {"ZLM_PENDRA", 45, "EthMAC", "DeviceName", "Root", "Root"},
            {"ZLM_OSTREL", 53, "IMEI", "devicename", "Root", "Root"},
            {"CORVANE", 72, "MAC", "DeviceName", "Root", "Root"},
        };
        return list;
    }
    // Matches by model, because ZLM_TALVO appears twice, with models 33 and 43. An unknown model
    // falls back to index 0.
    static std::size_t indexOf(const FamilyCase& c)
    {
        for (std::size_t i = 0; i < cases().size(); ++i) {
            if (cases()[i].model == c.model)
                return i;
        }
        return 0;
    }

    static TDevsimProcess* sim_;
};

TDevsimProcess* FamilyDocuments::sim_ = nullptr;

TEST_P(FamilyDocuments, BothDocumentsCarryTheIdentityOfTheFamily)
{
    const FamilyCase& c = GetParam();
    const std::size_t index = indexOf(c);
    const json device = sim_->device(index);
    ASSERT_EQ(device["family"], c.family);
    // IMEI families report their identity under "imei" and all others under "mac", which includes
    // ZLM_PENDRA, whose documents call it EthMAC.
    const std::string identity = device[std::string(c.identity) == "IMEI" ? "imei" : "mac"].get<std::string>();
    EXPECT_FALSE(identity.empty());

    for (const char* path : {"/values.xml", "/setup.xml"}) {
        SCOPED_TRACE(path);
        THttp::Result reply = THttp::get(sim_->url(index, path));
        ASSERT_EQ(reply.code, CURLE_OK);
        ASSERT_EQ(reply.status, 200);
        // A plain substring check, so the header's case and spacing must match exactly as curl
        // received it.
        EXPECT_NE(reply.headers.find("Content-Type: text/xml"), std::string::npos);
        ASSERT_TRUE(wellFormed(reply.body)) << reply.body;
        EXPECT_EQ(rootName(reply.body), std::string(path) == "/values.xml" ? c.valuesRoot : c.setupRoot);
        EXPECT_EQ(textOf(reply.body, "Model"), std::to_string(c.model));
        EXPECT_EQ(textOf(reply.body, "Version"), "4.5.6_b78");
        // The same identity must appear in both documents, so /values.xml and /setup.xml describe
        // one device.
        EXPECT_EQ(textOf(reply.body, c.identity), identity);
        EXPECT_EQ(textOf(reply.body, c.nameElement), device["name"].get<std::string>());
    }
}

TEST_P(FamilyDocuments, ValuesCarryWhatTheFamilyMeasures)
{
    const FamilyCase& c = GetParam();
    THttp::Result reply = THttp::get(sim_->url(indexOf(c), "/values.xml"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(textOf(reply.body, "SenSet"), "<none>");
    const std::string family = c.family;
    // Beyond SenSet, which every family has, each family must carry its own measurement elements.
    if (family == "CORVANE") {
        EXPECT_NE(textOf(reply.body, "Meter"), "<none>");
        EXPECT_NE(textOf(reply.body, "SecAddress"), "<none>");
    }
    if (family == "KESTRION" || family == "BRISCA") {
        EXPECT_NE(textOf(reply.body, "BinaryOutSet"), "<none>");
    }
    if (family == "ZLM_TALVO" || family == "ZLM_OSTREL") {
        EXPECT_NE(textOf(reply.body, "Input"), "<none>");
    }
    // Only model 43 is checked for this Units value; model 33 of the same family is not.
    if (c.model == 43) {
        EXPECT_EQ(textOf(reply.body, "Units"), "WLD");
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyDocuments, ::testing::ValuesIn(FamilyDocuments::cases()),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             // Names such as ZLM_TALVO_33. Adding the model keeps the two
                             // ZLM_TALVO cases apart.
                             return std::string(info.param.family) + "_" + std::to_string(info.param.model);
                         });

TEST(Devsim, SetupOnlyDeviceAnswers404OnValues)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(scenarioWith({{{"address", "127.0.0.2"}, {"family", "BRISCA"}, {"document", "setup"}}})))
        << sim.failure();
    EXPECT_EQ(THttp::get(sim.url(0, "/values.xml")).status, 404);
    THttp::Result setup = THttp::get(sim.url(0, "/setup.xml"));
    EXPECT_EQ(setup.status, 200);
    EXPECT_EQ(textOf(setup.body, "Model"), "2");
    // Each path is counted once, including the /values.xml request that got the 404.
    EXPECT_EQ(sim.device(0)["gets"], json({{"/setup.xml", 1}, {"/values.xml", 1}}));
}

// ---------------------------------------------------------------------------------------------
// Firmware upload, flash, new version

struct UploadCase
{
    const char* label;
    const char* fileName;
    std::string image;
    const char* expectedVersion;
    // What the simulator reports as versionSource: "image" for the header line, "file name" for
    // the name, "none" when it keeps its old version.
    const char* source;
};

void PrintTo(const UploadCase& c, std::ostream* os)
{
    *os << c.label;
}

class FirmwareUpload : public ::testing::TestWithParam<UploadCase>
{
};

TEST_P(FirmwareUpload, FlashesAndComesBackWithTheNewVersion)
{
    const UploadCase& c = GetParam();
    TDevsimProcess sim;
    // A 2000 ms flash gives waitForState time to see "flashing" before the device comes back.
    ASSERT_TRUE(sim.start(scenarioWith({{{"address", "127.0.0.3"}, {"family", "ZLM_TALVO"}, {"flashMs", 2000}}})))
        << sim.failure();
    const std::string values = sim.url(0, "/values.xml");
    const std::string upload = sim.url(0, "/fwupload.cgi");

    THttp::Result reply = THttp::postFile(upload, c.fileName, c.image);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);

    ASSERT_TRUE(sim.waitForState(0, "flashing"));
    // While flashing, the device is not listening at all: curl fails to connect instead of getting
    // an HTTP error.
    EXPECT_EQ(THttp::get(values).code, CURLE_COULDNT_CONNECT) << "a flashing device refuses connections";

    ASSERT_TRUE(sim.waitForState(0, "up"));
    THttp::Result after = THttp::get(values);
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(textOf(after.body, "Version"), c.expectedVersion);

    const json device = sim.device(0);
    EXPECT_EQ(device["version"], c.expectedVersion);
    // One boot at start plus one after the flash.
    EXPECT_EQ(device["boots"], 2);
    ASSERT_EQ(device["uploads"].size(), 1u);
    const json& received = device["uploads"][0];
    EXPECT_EQ(received["kind"], "firmware");
    EXPECT_EQ(received["status"], 200);
    EXPECT_EQ(received["fieldName"], "filename");
    EXPECT_EQ(received["fileName"], c.fileName);
    EXPECT_EQ(received["partContentType"], "application/octet-stream");
    EXPECT_EQ(received["bytes"], c.image.size());
    EXPECT_EQ(received["sha256"], sha256(c.image));
    EXPECT_EQ(received["versionSource"], c.source);
    EXPECT_TRUE(received["authorization"].is_null());
    // The content type is checked only up to the boundary, since curl picks the boundary text
    // itself.
    EXPECT_EQ(received["contentType"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    VersionSources, FirmwareUpload,
    ::testing::Values(UploadCase{"FirstLine", "talvo_2.1.0.zlm", image210, "2.1.0", "image"},
                      UploadCase{"FirstLineWinsOverName", "talvo_9.9.9.zlm", image210, "2.1.0", "image"},
                      UploadCase{"FileNameZld", "talvo_3.0.17.zld", std::string(5000, '\x01'), "3.0.17", "file name"},
                      UploadCase{"FileNameZlm", "talvo_1.5.zlm", "no header\n", "1.5", "file name"},
                      UploadCase{"NeitherKeepsVersion", "firmware.bin", std::string(100, 'x'), "1.0.0", "none"},
                      UploadCase{"EmptyImage", "talvo.zlm", std::string(), "1.0.0", "none"}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.label; });

TEST(Devsim, FirmwareIsTakenOnlyAtTheFamilyUploadPath)
{
    const std::vector<std::pair<std::string, std::string>> families = {
        {"KESTRION", "/upgrade.cgi"},    {"BRISCA", "/upgrade.cgi"},   {"ZLM_TALVO", "/fwupload.cgi"},
        {"ZLM_PENDRA", "/fwupload.cgi"}, {"ZLM_OSTREL", "/fw/update"}, {"CORVANE", "/upload.cgi"}};
    json devices = json::array();
    for (const auto& family : families)
        devices.push_back({{"address", "127.0.0.4"}, {"family", family.first}, {"flashMs", 200}});
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(scenarioWith(devices))) << sim.failure();
    for (std::size_t i = 0; i < families.size(); ++i) {
        SCOPED_TRACE(families[i].first);
        for (const char* path : {"/upgrade.cgi", "/fwupload.cgi", "/fw/update", "/upload.cgi"}) {
            // path is a const char* and the right side a std::string, so this compares by content
            // rather than by pointer.
            if (path != families[i].second) {
                // Each wrong path must give 404 without starting a flash; the check that follows
                // confirms the device is still "up".
                EXPECT_EQ(THttp::postFile(sim.url(i, path), "x_2.0.0.zlm", image210).status, 404) << path;
            }
        }
        EXPECT_EQ(sim.device(i)["state"], "up");
        // The name says 2.0.0 but the image header says 2.1.0, so the expected 2.1.0 below shows
        // the header wins on every family.
        EXPECT_EQ(THttp::postFile(sim.url(i, families[i].second), "x_2.0.0.zlm", image210).status, 200);
        ASSERT_TRUE(sim.waitForBoots(i, 2));
        EXPECT_EQ(sim.device(i)["version"], "2.1.0");
    }
}

TEST(Devsim, UploadThatIsNotMultipartIsRefused)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(scenarioWith({{{"address", "127.0.0.5"}, {"family", "KESTRION"}}}))) << sim.failure();
    // An XML body posted to the firmware path is refused with 400. It is still recorded as an
    // upload with that status, and no reboot follows.
    EXPECT_EQ(THttp::postXml(sim.url(0, "/upgrade.cgi"), "<Root/>").status, 400);
    const json device = sim.device(0);
    EXPECT_EQ(device["state"], "up");
    EXPECT_EQ(device["boots"], 1);
    EXPECT_EQ(device["uploads"][0]["status"], 400);
}

// ---------------------------------------------------------------------------------------------
// Setup upload

struct SetupCase
{
    const char* label;
    std::string xml;
    const char* expectedName;
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.label;
}

class SetupUpload : public ::testing::TestWithParam<SetupCase>
{
};

TEST_P(SetupUpload, SavesAndServesTheUploadedName)
{
    const SetupCase& c = GetParam();
    TDevsimProcess sim;
    // A 2000 ms save leaves room to see the "saving" state. The version is fixed so that a save
    // can be shown to leave it alone.
    ASSERT_TRUE(sim.start(scenarioWith({{{"address", "127.0.0.6"},
                                         {"family", "ZLM_PENDRA"},
                                         {"name", "Before"},
                                         {"version", "3.3.3"},
                                         {"saveMs", 2000}}})))
        << sim.failure();
    THttp::Result reply = THttp::postXml(sim.url(0, "/setup.xml"), c.xml);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    // Every case, the broken document included, is answered with 200 and followed by a save
    // outage.
    ASSERT_TRUE(sim.waitForState(0, "saving"));
    EXPECT_EQ(THttp::get(sim.url(0, "/setup.xml")).code, CURLE_COULDNT_CONNECT);
    ASSERT_TRUE(sim.waitForState(0, "up"));

    for (const char* path : {"/values.xml", "/setup.xml"}) {
        THttp::Result after = THttp::get(sim.url(0, path));
        // The new name must show in both documents after the save, while the version stays 3.3.3.
        EXPECT_EQ(textOf(after.body, "DeviceName"), c.expectedName) << path;
        EXPECT_EQ(textOf(after.body, "Version"), "3.3.3") << path;
    }
    const json received = sim.device(0)["uploads"][0];
    EXPECT_EQ(received["kind"], "setup");
    EXPECT_EQ(received["contentType"], "text/xml");
    EXPECT_EQ(received["bytes"], c.xml.size());
    EXPECT_EQ(received["sha256"], sha256(c.xml));
}

// "&amp;" must be decoded. A lower-case devicename directly under a prefixed root also counts. A
// document without a name, or one that is not well-formed, leaves the old name "Before" in place.
INSTANTIATE_TEST_SUITE_P(
    Names, SetupUpload,
    ::testing::Values(SetupCase{"InAgent", "<Root><Agent><DeviceName>Boiler &amp; pumps</DeviceName></Agent></Root>",
                                "Boiler & pumps"},
                      SetupCase{"LowerCaseAtTop",
                                "<set:Root xmlns:set=\"urn:x\"><devicename>Gate</devicename></set:Root>", "Gate"},
                      SetupCase{"WithoutName", "<Root><SenSet><Entry><ID>1</ID></Entry></SenSet></Root>", "Before"},
                      SetupCase{"NotWellFormed", "<Root><DeviceName>Broken</Root>", "Before"}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Basic authorisation

struct AuthCase
{
    const char* label;
    const char* password;
    const char* authorization;
    // The HTTP status expected for both the firmware and the setup upload.
    long expected;
};

void PrintTo(const AuthCase& c, std::ostream* os)
{
    *os << c.label;
}

class Authorisation : public ::testing::TestWithParam<AuthCase>
{
};

TEST_P(Authorisation, GuardsUploadsButNotReads)
{
    const AuthCase& c = GetParam();
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(
        scenarioWith({{{"address", "127.0.0.7"}, {"family", "CORVANE"}, {"user", "admin"}, {"password", c.password}}})))
        << sim.failure();
    // Reads need no credentials, even with a password set.
    EXPECT_EQ(THttp::get(sim.url(0, "/values.xml")).status, 200);
    EXPECT_EQ(THttp::get(sim.url(0, "/setup.xml")).status, 200);

    // Each accepted upload, firmware or setup, causes one reboot, so the expected count rises to 2
    // and then 3.
    int boots = 1;
    for (const char* path : {"/upload.cgi", "/setup.xml"}) {
        SCOPED_TRACE(path);
        THttp::Result reply = std::string(path) == "/setup.xml"
                                  ? THttp::postXml(sim.url(0, path), "<Root/>", c.authorization)
                                  : THttp::postFile(sim.url(0, path), "c_2.1.0.zlm", image210, c.authorization);
        EXPECT_EQ(reply.status, c.expected);
        if (c.expected == 401) {
            // Every 401 must carry a Basic challenge.
            EXPECT_NE(reply.headers.find("WWW-Authenticate: Basic realm="), std::string::npos) << reply.headers;
        } else {
            ASSERT_TRUE(sim.waitForBoots(0, ++boots));
        }
    }
    const json uploads = sim.device(0)["uploads"];
    // Refused uploads are recorded too, so there are two entries in every case.
    ASSERT_EQ(uploads.size(), 2u);
    // An empty authorization string means baseHeaders sent no header, and the simulator then
    // records null.
    EXPECT_EQ(uploads[0]["authorization"], *c.authorization ? json(c.authorization) : json(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Headers, Authorisation,
                         ::testing::Values(AuthCase{"Missing", "secret", "", 401},
                                           AuthCase{"WrongPassword", "secret",
                                                    "Basic YWRtaW46d3Jvbmc=", 401}, // admin:wrong
                                           AuthCase{"OtherScheme", "secret", "Bearer YWRtaW46c2VjcmV0", 401},
                                           AuthCase{"Right", "secret", "Basic YWRtaW46c2VjcmV0", 200}, // admin:secret
                                           AuthCase{"EmptyPassword", "", "Basic YWRtaW46", 200},       // admin:
                                           AuthCase{"EmptyPasswordGivenOne", "", "Basic YWRtaW46c2VjcmV0", 401}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Faults

struct FaultCase
{
    const char* fault;
    json extra;
    // extra is merged into the device entry; check then runs its own assertions against the
    // running simulator.
    std::function<void(TDevsimProcess&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.fault;
}

class Faults : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(Faults, ProduceTheirSymptom)
{
    const FaultCase& c = GetParam();
    json device = {{"address", "127.0.0.8"}, {"family", "KESTRION"}, {"fault", c.fault}, {"flashMs", 500}};
    // Keys from extra add to or overwrite the base entry, so a case may change flashMs as well.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
        device[it.key()] = it.value();
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(scenarioWith(json::array({device})))) << sim.failure();
    EXPECT_EQ(sim.device(0)["fault"], c.fault);
    c.check(sim);
}

namespace {

const std::vector<FaultCase> faultCases = {
    {"refuse",
     {{"port", 8081}},
     [](TDevsimProcess& sim) {
         // A fixed port lets the URL be written out directly, without asking the control endpoint
         // for it.
         EXPECT_EQ(sim.device(0)["state"], "refusing");
         EXPECT_EQ(THttp::get("http://127.0.0.8:8081/values.xml").code, CURLE_COULDNT_CONNECT);
     }},
    {"blackhole", json::object(),
     [](TDevsimProcess& sim) {
         // The connection is not refused, but nothing comes back within 700 ms: curl times out
         // with no status and no body.
         THttp::Result reply = THttp::get(sim.url(0, "/values.xml"), 700);
         EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
         EXPECT_EQ(reply.status, 0);
         EXPECT_TRUE(reply.body.empty());
     }},
    {"not-found", json::object(),
     [](TDevsimProcess& sim) {
         EXPECT_EQ(THttp::get(sim.url(0, "/values.xml")).status, 404);
         EXPECT_EQ(THttp::get(sim.url(0, "/setup.xml")).status, 404);
     }},
    {"malformed-xml", json::object(),
     [](TDevsimProcess& sim) {
         for (const char* path : {"/values.xml", "/setup.xml"}) {
             THttp::Result reply = THttp::get(sim.url(0, path));
             EXPECT_EQ(reply.status, 200);
             // The status is still 200; only the body is broken.
             EXPECT_FALSE(wellFormed(reply.body)) << path;
         }
     }},
    {"no-model", json::object(),
     [](TDevsimProcess& sim) {
         THttp::Result reply = THttp::get(sim.url(0, "/values.xml"));
         EXPECT_EQ(reply.status, 200);
         EXPECT_TRUE(wellFormed(reply.body));
         // The document stays well-formed and keeps its identity; only Model is left out.
         EXPECT_EQ(textOf(reply.body, "Model"), "<none>");
         EXPECT_EQ(textOf(reply.body, "MAC"), sim.device(0)["mac"].get<std::string>());
     }},
    {"slow-drip",
     {{"dripMs", 200}, {"dripBytes", 40}},
     [](TDevsimProcess& sim) {
         // 40 bytes at once, then 40 more every 200 ms: at most six pieces within a second.
         THttp::Result cut = THttp::get(sim.url(0, "/values.xml"), 1000);
         EXPECT_EQ(cut.code, CURLE_OPERATION_TIMEDOUT);
         // Headers arrived before the cut, so the status is 200 even though the transfer timed
         // out.
         EXPECT_EQ(cut.status, 200);
         EXPECT_GE(cut.body.size(), 40u);
         EXPECT_LE(cut.body.size(), 240u);
         // Given the time, the whole document arrives.
         THttp::Result whole = THttp::get(sim.url(0, "/setup.xml"), 30000);
         EXPECT_EQ(whole.code, CURLE_OK);
         EXPECT_TRUE(wellFormed(whole.body));
     }},
    {"always-401", json::object(),
     [](TDevsimProcess& sim) {
         THttp::Result read = THttp::get(sim.url(0, "/values.xml"));
         EXPECT_EQ(read.status, 401);
         // Reads are refused too, and the upload is refused even with credentials attached.
         EXPECT_NE(read.headers.find("WWW-Authenticate: Basic"), std::string::npos);
         EXPECT_EQ(
             THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm", image210, "Basic YWRtaW46c2VjcmV0").status,
             401);
     }},
    {"upload-500", json::object(),
     [](TDevsimProcess& sim) {
         EXPECT_EQ(THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm", image210).status, 500);
         EXPECT_EQ(THttp::postXml(sim.url(0, "/setup.xml"), "<Root/>").status, 500);
         const json device = sim.device(0);
         EXPECT_EQ(device["state"], "up");
         // A rejected upload, firmware or setup, neither reboots the device nor changes its
         // version.
         EXPECT_EQ(device["version"], "1.0.0");
     }},
    {"upload-drop",
     {{"dropAfterBytes", 4096}},
     [](TDevsimProcess& sim) {
         // 8 << 20 is 8 MiB of payload, far beyond the 4096 bytes after which the device drops the
         // connection, so the upload breaks off midway and no status arrives.
         THttp::Result reply = THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm",
                                               "ZLMFW version=2.1.0\n" + std::string(8 << 20, 'a'));
         EXPECT_NE(reply.code, CURLE_OK);
         EXPECT_EQ(reply.status, 0);
         const json device = sim.device(0);
         EXPECT_GE(device["droppedConnections"], 1);
         EXPECT_EQ(device["version"], "1.0.0");
         EXPECT_EQ(THttp::get(sim.url(0, "/values.xml")).status, 200) << "reads still work";
     }},
    {"upload-no-reply", json::object(),
     [](TDevsimProcess& sim) {
         // The whole upload arrives and is hashed, but no reply is ever sent. The request times
         // out after 800 ms, the recorded status is null, and the device does not flash.
         THttp::Result reply = THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm", image210, "", 800);
         EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
         EXPECT_EQ(reply.status, 0);
         const json device = sim.device(0);
         ASSERT_EQ(device["uploads"].size(), 1u);
         EXPECT_EQ(device["uploads"][0]["sha256"], sha256(image210));
         EXPECT_TRUE(device["uploads"][0]["status"].is_null());
         EXPECT_EQ(device["state"], "up");
     }},
    {"wrong-version",
     {{"wrongVersion", "1.9.9"}},
     [](TDevsimProcess& sim) {
         ASSERT_EQ(THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm", image210).status, 200);
         ASSERT_TRUE(sim.waitForBoots(0, 2));
         // The device reboots as usual but reports the configured wrong version instead of the
         // 2.1.0 in the image.
         EXPECT_EQ(textOf(THttp::get(sim.url(0, "/values.xml")).body, "Version"), "1.9.9");
     }},
    {"never-returns", json::object(),
     [](TDevsimProcess& sim) {
         const std::string values = sim.url(0, "/values.xml");
         ASSERT_EQ(THttp::postFile(sim.url(0, "/upgrade.cgi"), "k_2.1.0.zlm", image210).status, 200);
         ASSERT_TRUE(sim.waitForState(0, "down"));
         // 1500 ms is three times the 500 ms flash, so a device that is still down by then is
         // taken never to return.
         EXPECT_FALSE(sim.waitForState(0, "up", 1500)) << "flash time is 500 ms";
         EXPECT_EQ(THttp::get(values).code, CURLE_COULDNT_CONNECT);
     }},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Each, Faults, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Adds the index and replaces every non-alphanumeric character. For
                             // example, "slow-drip" at index 5 becomes "slow_drip5".
                             std::string name = info.param.fault + std::to_string(info.index);
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------------------------
// Firmware storage

namespace {

// Anchored at the start of the body: group 1 is a version of digits and dots, group 2 the image
// URL. The greedy group 2 runs up to the last quote before a closing parenthesis.
const std::regex scriptPattern("^finishLatestFWDetection\\(\"([0-9.]*)\",\\s*\"(.*)\"\\)");

} // namespace

TEST(Storage, ScriptsNameTheLatestImageOfEachFamily)
{
    TDevsimProcess sim;
    // Every family gets 3.0.0 except CORVANE, which is given 7.0.3. Every image is 100000 bytes.
    ASSERT_TRUE(
        sim.start({{"storage", {{"version", "3.0.0"}, {"versions", {{"CORVANE", "7.0.3"}}}, {"imageSize", 100000}}}}))
        << sim.failure();
    const std::string storage = sim.storageEndpoint();
    // The script name is not always the lower-case family name: CORVANE's script is corvane2.
    const std::vector<std::pair<std::string, std::string>> scripts = {{"kestrion", "3.0.0"},   {"brisca", "3.0.0"},
                                                                      {"zlm-talvo", "3.0.0"},  {"zlm-pendra", "3.0.0"},
                                                                      {"zlm-ostrel", "3.0.0"}, {"corvane2", "7.0.3"}};
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.first);
        THttp::Result reply = THttp::get("http://" + storage + "/latest/" + script.first + ".js");
        ASSERT_EQ(reply.status, 200);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(reply.body, match, scriptPattern)) << reply.body;
        EXPECT_EQ(match[1].str(), script.second);
        EXPECT_EQ(match[2].str(), "http://" + storage + "/fw/" + script.first + "_" + script.second + ".zlm");

        THttp::Result image = THttp::get(match[2].str());
        ASSERT_EQ(image.code, CURLE_OK);
        EXPECT_EQ(image.body.size(), 100000u);
        // The prefix up to and including the first newline must be exactly the header line for
        // that version.
        EXPECT_EQ(image.body.substr(0, image.body.find('\n') + 1), "ZLMFW version=" + script.second + "\n");
    }
    EXPECT_EQ(THttp::get("http://" + storage + "/latest/other.js").status, 404);
    // 13 requests: six scripts, six images, and the request for other.js that got a 404.
    EXPECT_EQ(sim.state()["storage"]["requests"].size(), 13u);
}

TEST(Storage, ImageUploadedToADeviceGivesItsVersion)
{
    TDevsimProcess sim;
    // Any image the storage serves must be accepted by a device, with the version taken from it.
    ASSERT_TRUE(sim.start(scenarioWith({{{"address", "127.0.0.9"}, {"family", "ZLM_OSTREL"}, {"flashMs", 300}}}),
                          {"--storage", "127.0.0.1:0", "--storage-version", "5.4.3", "--image-size", "4096"}))
        << sim.failure();
    THttp::Result image = THttp::get("http://" + sim.storageEndpoint() + "/fw/zlm-ostrel_5.4.3.zlm");
    ASSERT_EQ(image.body.size(), 4096u);
    // Renamed on the way, as a user may do: the first line still tells the version.
    ASSERT_EQ(THttp::postFile(sim.url(0, "/fw/update"), "latest.zlm", image.body).status, 200);
    ASSERT_TRUE(sim.waitForBoots(0, 2));
    EXPECT_EQ(sim.device(0)["version"], "5.4.3");
}

TEST(Storage, InvalidScriptFault)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.startArgs({"--storage", "127.0.0.1:0", "--storage-fault", "invalid-script"})) << sim.failure();
    THttp::Result reply = THttp::get("http://" + sim.storageEndpoint() + "/latest/kestrion.js");
    EXPECT_EQ(reply.status, 200);
    // The script is still served with 200; only its content no longer fits the expected call.
    EXPECT_FALSE(std::regex_search(reply.body, scriptPattern)) << reply.body;
}

TEST(Storage, BrokenImageFaultStopsHalfWay)
{
    TDevsimProcess sim;
    ASSERT_TRUE(
        sim.startArgs({"--storage", "127.0.0.1:0", "--storage-fault", "broken-image", "--image-size", "600000"}))
        << sim.failure();
    THttp::Result script = THttp::get("http://" + sim.storageEndpoint() + "/latest/brisca.js");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(script.body, match, scriptPattern)) << script.body;
    THttp::Result image = THttp::get(match[2].str());
    // The storage promises 600000 bytes in Content-Length but sends only the first half, so curl
    // reports a partial file with 300000 bytes.
    EXPECT_EQ(image.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(image.body.size(), 300000u);
    EXPECT_NE(image.headers.find("Content-Length: 600000"), std::string::npos);
    // The storage itself survives it.
    EXPECT_EQ(THttp::get("http://" + sim.storageEndpoint() + "/latest/brisca.js").status, 200);
}

// ---------------------------------------------------------------------------------------------
// Command line, start and end

TEST(CommandLine, OptionsAddDevicesOnConsecutiveAddresses)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.startArgs({"--devices", "40", "--family", "ZLM_OSTREL", "--first-address", "127.0.0.240", "--port",
                               "0", "--version", "2.2.2"}))
        << sim.failure();
    // With only command-line devices, the ready line carries the device count and the control
    // endpoint.
    EXPECT_EQ(sim.readyLine().rfind("ready devices=40 control=127.0.0.1:", 0), 0u) << sim.readyLine();
    const json devices = sim.state()["devices"];
    ASSERT_EQ(devices.size(), 40u);
    EXPECT_EQ(devices[0]["address"], "127.0.0.240");
    EXPECT_EQ(devices[16]["address"], "127.0.1.0");
    EXPECT_EQ(devices[39]["address"], "127.0.1.23");
    std::set<std::string> imeis;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]["model"], 53);
        EXPECT_EQ(devices[i]["uploadPath"], "/fw/update");
        // Without a scenario, the flash and save times are 10000 and 5000 ms, unlike the 700 ms
        // from scenarioWith.
        EXPECT_EQ(devices[i]["flashMs"], 10000);
        EXPECT_EQ(devices[i]["saveMs"], 5000);
        imeis.insert(devices[i]["imei"].get<std::string>());
        THttp::Result reply = THttp::get(sim.url(i, "/values.xml"));
        EXPECT_EQ(textOf(reply.body, "IMEI"), devices[i]["imei"]);
        EXPECT_EQ(textOf(reply.body, "Version"), "2.2.2");
    }
    // Every device gets its own IMEI.
    EXPECT_EQ(imeis.size(), 40u);
}

TEST(CommandLine, ExampleScenarioStarts)
{
    // The committed example binds fixed ports: move them to free ones.
    std::ifstream file(ZLM_DEVSIM_EXAMPLE);
    // json::parse throws when the file is missing or invalid, which gtest reports as a failure of
    // this test.
    json example = json::parse(file);
    example["control"] = "127.0.0.1:0";
    example["storage"]["listen"] = "127.0.0.1:0";
    for (json& entry : example["devices"])
        entry["port"] = 0;
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start(example)) << sim.failure();
    const json state = sim.state();
    EXPECT_GE(state["devices"].size(), 10u);
    EXPECT_TRUE(state["storage"].is_object());
}

class SignalEnd : public ::testing::TestWithParam<int>
{
};

TEST_P(SignalEnd, EndsCleanly)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.startArgs({"--devices", "5", "--family", "BRISCA", "--port", "0", "--fault", "slow-drip"}))
        << sim.failure();
    // Something in flight at the end must not matter.
    THttp::get(sim.url(0, "/values.xml"), 300);
    // A request cut off after 300 ms is still being dripped when the signal arrives. Both SIGINT
    // and SIGTERM must still give status 0 and nothing on stderr.
    EXPECT_EQ(sim.stop(GetParam()), 0);
    EXPECT_EQ(sim.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd, ::testing::Values(SIGINT, SIGTERM));

struct BadStart
{
    const char* label;
    std::string scenario; // file content; empty: no scenario file
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const BadStart& c, std::ostream* os)
{
    *os << c.label;
}

class BadStarts : public ::testing::TestWithParam<BadStart>
{
};

TEST_P(BadStarts, FailWithAClearMessage)
{
    const BadStart& c = GetParam();
    std::vector<std::string> args = c.args;
    std::string path;
    // When the scenario is empty, no file is written and args are used as given.
    if (!c.scenario.empty()) {
        char name[] = "/tmp/zlm-devsim-bad-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.scenario.data(), c.scenario.size()), static_cast<ssize_t>(c.scenario.size()));
        close(fd);
        path = name;
        args.insert(args.begin(), {"--scenario", path});
    }
    std::string errors;
    // Bad input must end with status 2, and the message must start with the program name.
    EXPECT_EQ(TDevsimProcess::runToExit(args, errors), 2);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(errors.rfind("zlm-devsim: ", 0), 0u) << errors;
    if (!path.empty())
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BadStarts,
    ::testing::Values(
        BadStart{"NotJson", "{\"devices\": [", {}, "not valid JSON"},
        BadStart{"UnknownFamily",
                 R"({"devices":[{"address":"127.0.0.2","family":"KESTREL"}]})",
                 {},
                 ".devices[0].family: unknown family \"KESTREL\""},
        BadStart{"UnknownFault",
                 R"({"devices":[{"address":"127.0.0.2","family":"BRISCA","fault":"fire"}]})",
                 {},
                 ".devices[0].fault: unknown fault \"fire\""},
        BadStart{"ModelOfOtherFamily",
                 R"({"devices":[{"address":"127.0.0.2","family":"BRISCA","model":3}]})",
                 {},
                 "model 3 belongs to the family KESTRION, not BRISCA"},
        BadStart{"MisspeltKey",
                 R"({"devices":[{"address":"127.0.0.2","family":"BRISCA","flashms":5}]})",
                 {},
                 ".devices[0].flashms: unknown key"},
        BadStart{"BadAddress",
                 R"({"devices":[{"address":"127.0.0.300","family":"BRISCA"}]})",
                 {},
                 "\"127.0.0.300\" is not an IPv4 address"},
        BadStart{"NoAddress", R"({"devices":[{"family":"BRISCA"}]})", {}, "\"address\" is missing"},
        BadStart{
            "SameAddressTwice",
            R"({"devices":[{"address":"127.0.0.2","port":80,"model":2},{"address":"127.0.0.2","port":80,"model":3}]})",
            {},
            "127.0.0.2:80 is given to two devices"},
        BadStart{"MissingFile", "", {"--scenario", "/nonexistent/scenario.json"}, "cannot be read"},
        BadStart{"FamilyWithoutDevices", "", {"--family", "BRISCA"}, "device options need --devices"},
        BadStart{"BadStorageFault", "", {"--storage", "127.0.0.1:0", "--storage-fault", "slow"}, "unknown fault"},
        BadStart{
            "UnknownUdpAnswer",
            R"({"devices":[{"address":"127.0.0.2","family":"BRISCA","udpAnswer":"garbled"}]})",
            {},
            ".devices[0].udpAnswer: unknown answer \"garbled\" (known: normal, truncated, oversized, unterminated)"},
        BadStart{"StallThresholdBelowZero",
                 R"({"devices":[{"address":"127.0.0.2","family":"BRISCA","stallAfterBytes":-1}]})",
                 {},
                 ".devices[0].stallAfterBytes: must be between 0 and 1073741824"},
        BadStart{"FloodOutOfRange",
                 "",
                 {"--devices", "1", "--family", "BRISCA", "--udp-flood", "70000"},
                 "--udp-flood: must be between 0 and 65535"},
        BadStart{"Nothing", "", {}, "nothing to simulate"}),
    [](const ::testing::TestParamInfo<BadStart>& info) { return info.param.label; });

TEST(CommandLine, AddressInUseFailsWithExitCode1)
{
    TDevsimProcess first;
    ASSERT_TRUE(
        first.startArgs({"--devices", "1", "--family", "KESTRION", "--first-address", "127.0.0.10", "--port", "0"}))
        << first.failure();
    // The first instance chose its port itself; the second is started on that same address and
    // port.
    const std::string port = std::to_string(first.device(0)["port"].get<int>());
    std::string errors;
    EXPECT_EQ(TDevsimProcess::runToExit(
                  {"--devices", "1", "--family", "KESTRION", "--first-address", "127.0.0.10", "--port", port}, errors),
              1);
    EXPECT_NE(errors.find("cannot listen on 127.0.0.10:" + port + ": Address already in use"), std::string::npos)
        << errors;
}
