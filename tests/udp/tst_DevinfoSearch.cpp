// zlm-devinfo search: its options, its JSON and its exit codes.

#include "SearchCommand.h"
#include "TTestResponder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using zlmtest::TTestResponder;

namespace {

// Exit code, standard output and standard error of one in-process run of the search command.
struct TRun
{
    int code = -1;
    std::string out;
    std::string err;
};

TRun RunSearch(std::vector<std::string> AArgs)
{
    // Puts the program and subcommand in front so the arguments read like the argv of "zlm-devinfo
    // search ...".
    AArgs.insert(AArgs.begin(), {"zlm-devinfo", "search"});
    // argv points into AArgs, which lives until the call returns; it has no closing null pointer,
    // and argc comes from its size.
    std::vector<char*> argv;
    for (auto& arg : AArgs)
        argv.push_back(arg.data());
    std::ostringstream out;
    std::ostringstream err;
    TRun run;
    run.code = zlmdevinfo::RunSearch(static_cast<int>(argv.size()), argv.data(), out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

TEST(DevinfoSearch, PrintsEveryFieldOfEachFoundDevice)
{
    TTestResponder responder(2);
    const TRun run = RunSearch({"--timeout", "0.3", "--target", responder.Target()});
    ASSERT_EQ(run.code, 0) << run.err;
    // ordered_json keeps the keys in printed order, so the key list below checks the output order
    // too.
    const auto devices = nlohmann::ordered_json::parse(run.out);
    ASSERT_EQ(devices.size(), 2u);
    const auto& device = devices[1];
    std::vector<std::string> keys;
    for (const auto& item : device.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "name",          "address", "httpPort", "model",        "deviceType",   "typeExtension",
                        "catalogueType", "version", "number1",  "settingText1", "settingText2", "settingText3",
                        "settingText4",  "flag1",   "flag2",    "flag3",        "flag4",        "flag5",
                        "number2",       "number3", "number4",  "number5",      "number6",      "number7",
                        "number8",       "number9", "number10", "number11",     "text2",        "text3",
                        "text4"}));
    EXPECT_EQ(device["name"], "Device-0001");
    EXPECT_EQ(device["address"], "127.0.0.3");
    EXPECT_EQ(device["httpPort"], 8001);
    EXPECT_EQ(device["model"], "Kestrion model 1");
    EXPECT_EQ(device["catalogueType"], 10002);
    EXPECT_EQ(device["version"], "2.1.1");
    EXPECT_EQ(device["flag5"], 55);
    EXPECT_EQ(device["number11"], 0x1234);
    EXPECT_EQ(device["text4"], "the fourth text, longer than the others");
}

TEST(DevinfoSearch, NothingFoundIsAnEmptyList)
{
    TTestResponder responder(0);
    const TRun run = RunSearch({"--timeout", "0.2", "--target", responder.Target()});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "[]\n");
}

TEST(DevinfoSearch, FailedSearchSaysWhy)
{
    // A target with port 0 makes the list invalid; the variable is removed right after the run so
    // later tests do not inherit it.
    setenv("ZLM_SEARCH_TARGETS", "127.0.0.1:0", 1);
    const TRun run = RunSearch({"--timeout", "0.2"});
    unsetenv("ZLM_SEARCH_TARGETS");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zlm-devinfo: search failed: Bad search target list (127.0.0.1:0)\n");
}

class DevinfoSearchOptions : public ::testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(DevinfoSearchOptions, AreRefusedWithUsage)
{
    const TRun run = RunSearch(GetParam());
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("usage: zlm-devinfo search"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// Each value is one refused option set: timeout 0, a timeout with a unit, timeout 4000, a timeout
// with no value, a non-numeric port, a two-target list and an unknown option; every one must give
// exit 2, the usage on standard error and nothing on standard output.
INSTANTIATE_TEST_SUITE_P(
    Bad, DevinfoSearchOptions,
    ::testing::Values(std::vector<std::string>{"--timeout", "0"}, std::vector<std::string>{"--timeout", "3s"},
                      std::vector<std::string>{"--timeout", "4000"}, std::vector<std::string>{"--timeout"},
                      std::vector<std::string>{"--target", "127.0.0.1:x"},
                      std::vector<std::string>{"--target", "a:1,b:2"}, std::vector<std::string>{"--verbose"}));

} // namespace
