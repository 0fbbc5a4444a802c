/*
 * Runs the zlm-devinfo program named by ZLM_DEVINFO through the shell and captures its exit code,
 * standard output and standard error through files in a fresh temporary directory. The per-fixture
 * test checks each outcome in FixtureOutcomes and compares each printed record with an in-process
 * ParseDocument of the same file. The other tests pin the JSON key order, the number text, reading
 * from standard input and the usage errors.
 */
#include "DocumentFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using zlmtest::TOutcome;
using Json = nlohmann::ordered_json;

namespace {

struct TRun
{
    // Stays -1 when the shell did not exit normally, for example after a signal.
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& APath)
{
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs zlm-devinfo through the shell with the given arguments (already quoted).
TRun RunTool(const std::string& AArguments)
{
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/zlm-devinfo-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Only the program path and the two redirect targets are quoted here; callers quote their own
    // arguments with Quoted.
    const std::string command =
        std::string("'") + ZLM_DEVINFO + "' " + AArguments + " >'" + dir + "/out' 2>'" + dir + "/err'";
    const int status = std::system(command.c_str());
    TRun run;
    // std::system returns a wait status, which WIFEXITED and WEXITSTATUS decode.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(dir + "/out");
    run.err = Slurp(dir + "/err");
    std::system(("rm -rf '" + dir + "'").c_str());
    return run;
}

std::string Quoted(const std::string& AText)
{
    return "'" + AText + "'";
}

} // namespace

class DevinfoRead : public ::testing::TestWithParam<zlmtest::TFixtureOutcome>
{
};

// Exit code, message and record for every fixture, the record being the in-process
// parse of the same file (the tool stamps the current time).
TEST_P(DevinfoRead, Fixture)
{
    const zlmtest::TFixtureOutcome& expected = GetParam();
    const TRun run = RunTool("read " + Quoted(zlmtest::DocumentPath(expected.file)));
    switch (expected.outcome) {
    case TOutcome::Device: {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Json printed = Json::parse(run.out);
        Json parsed = zlmtest::ParseDocument(zlmtest::ReadDocument(expected.file), SIZE_MAX).json;
        EXPECT_GT(printed.at("readTime").get<std::int64_t>(), 0);
        printed.erase("readTime");
        parsed.erase("readTime");
        parsed["host"] = "";
        EXPECT_EQ(printed, parsed);
        break;
    }
    case TOutcome::NotDevice:
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Invalid XML file\n");
        break;
    case TOutcome::Rejected:
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // rfind with position 0 can only match at the start, so this checks that the error begins
        // with the expected text.
        EXPECT_EQ(run.err.rfind(expected.error, 0), 0u) << run.err;
        break;
    }
}

// GoogleTest names allow only letters, digits and underscores, so ethmac-in-agent.xml becomes
// ethmac_in_agent. The cast keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Fixtures, DevinfoRead, ::testing::ValuesIn(zlmtest::FixtureOutcomes()),
                         [](const ::testing::TestParamInfo<zlmtest::TFixtureOutcome>& AInfo) {
                             std::string name = AInfo.param.file;
                             name.resize(name.size() - 4);
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

TEST(Devinfo, JsonLayout)
{
    const TRun run = RunTool("read " + Quoted(zlmtest::DocumentPath("meters.xml")));
    ASSERT_EQ(run.exitCode, 0);
    const Json printed = Json::parse(run.out);
    // items() of an ordered_json walks the keys in insertion order, which is the printed order.
    auto keys = [](const Json& AObject) {
        std::vector<std::string> names;
        for (const auto& item : AObject.items())
            names.push_back(item.key());
        return names;
    };
    EXPECT_EQ(keys(printed),
              (std::vector<std::string>{"name", "family", "model", "version", "xmlVersion", "mac", "imei", "host", "ip",
                                        "uptime", "readTime", "zoneOffset", "entries", "meters"}));
    EXPECT_EQ(keys(printed.at("entries").at(0)),
              (std::vector<std::string>{"id",           "name",        "type",   "family",     "value",
                                        "unit",         "precision",   "format", "minimum",    "maximum",
                                        "hysteresis",   "calibration", "mode",   "counter",    "typeCode",
                                        "notification", "alarm",       "state",  "resistance", "meter"}));
    EXPECT_EQ(keys(printed.at("meters").at(0)), (std::vector<std::string>{"id", "name", "secondaryAddress"}));
}

// Whole values print without a fraction; others read back exactly.
TEST(Devinfo, NumbersRoundTrip)
{
    const TRun run = RunTool("read " + Quoted(zlmtest::DocumentPath("kestrion-values.xml")));
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("\"value\": -2147483647,"), std::string::npos);
    EXPECT_NE(run.out.find("\"minimum\": -10.5,"), std::string::npos);
    EXPECT_NE(run.out.find("\"maximum\": 40,"), std::string::npos);
    const struct
    {
        double value;
        const char* text;
    } cases[] = {{-2147483647.0, "-2147483647"}, {0.1, "0.1"}, {1e300, "1e+300"}, {-0.0, "0"}, {2.5, "2.5"}};
    for (const auto& item : cases)
        EXPECT_EQ(zlmdevinfo::JsonNumber(item.value).dump(), item.text);
}

TEST(Devinfo, StandardInput)
{
    const TRun run = RunTool("read - <" + Quoted(zlmtest::DocumentPath("unknown-model.xml")));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out).at("model"), 7);
    // Empty standard input is treated like a document that fails the device check.
    EXPECT_EQ(RunTool("read - </dev/null").err, "Invalid XML file\n");
}

TEST(Devinfo, UsageErrors)
{
    // There are six cases: no arguments, read without a file, another command word, two files, a
    // missing file and a directory. Each must exit 2 with nothing on standard output.
    const char* arguments[] = {"", "read", "list x", "read a b", "read /nonexistent/values.xml", "read /tmp"};
    for (const char* argument : arguments) {
        const TRun run = RunTool(argument);
        EXPECT_EQ(run.exitCode, 2) << argument;
        EXPECT_EQ(run.out, "") << argument;
        EXPECT_NE(run.err, "") << argument;
    }
    EXPECT_EQ(RunTool("--help").exitCode, 0);
}
