// zlm-devinfo read URL: a device read end to end through the XML client, against zlm-devsim.

#include "TestSimulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using nlohmann::json;

namespace {

struct ToolRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool through the shell with stdout and stderr sent to files in a fresh temporary
// directory. It then reads both files back and removes the directory.
ToolRun RunTool(const std::string& AArguments)
{
    char dir[] = "/tmp/zlm-devinfo-read-XXXXXX";
    const std::string path = mkdtemp(dir);
    // The executable path is single-quoted, but the arguments are inserted bare so the shell
    // splits them into separate words.
    const std::string command =
        std::string("'") + ZLM_DEVINFO + "' " + AArguments + " >'" + path + "/out' 2>'" + path + "/err'";
    const int status = std::system(command.c_str());
    ToolRun run;
    // A run ended by a signal is reported as exit code -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string& AFile) {
        std::ifstream in(AFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    run.out = slurp(path + "/out");
    run.err = slurp(path + "/err");
    std::system(("rm -rf '" + path + "'").c_str());
    return run;
}

json Scenario()
{
    // Four simulated devices. Device 2 has the no-model fault and device 3 has the refuse fault.
    // The tests read each device's real address and port back from the simulator's state.
    return {{"devices",
             {{{"address", "127.0.0.2"}, {"port", 0}, {"family", "ZLM_PENDRA"}, {"version", "3.1.0"}},
              {{"address", "127.0.0.3"}, {"port", 0}, {"family", "BRISCA"}, {"document", "setup"}},
              {{"address", "127.0.0.4"}, {"port", 0}, {"family", "KESTRION"}, {"fault", "no-model"}},
              {{"address", "127.0.0.5"}, {"port", 8080}, {"family", "KESTRION"}, {"fault", "refuse"}}}}};
}

std::string Url(const zlmtest::TestSimulator& ASim, int AIndex, const std::string& APath = "")
{
    return "http://" + ASim.Address(AIndex) + ":" + std::to_string(ASim.Port(AIndex)) + APath;
}

} // namespace

TEST(DevinfoRead, DeviceDocumentsPrintTheRecord)
{
    zlmtest::TestSimulator sim(Scenario());
    struct Case
    {
        int device;
        std::string path;
    };
    // Covers the bare root URL and /values.xml on device 0, and /setup.xml on device 1. The
    // expected model and version come from the simulator's state, not from the scenario.
    for (const Case& c : {Case{0, ""}, Case{0, "/values.xml"}, Case{1, "/setup.xml"}}) {
        const ToolRun run = RunTool("read " + Url(sim, c.device, c.path));
        ASSERT_EQ(run.exitCode, 0) << c.path << run.err;
        EXPECT_EQ(run.err, "");
        const json printed = json::parse(run.out);
        EXPECT_EQ(printed.at("model"), sim.Device(c.device)["model"]);
        EXPECT_EQ(printed.at("version"), sim.Device(c.device)["version"]);
        EXPECT_EQ(printed.at("host"), sim.Address(c.device));
    }
}

TEST(DevinfoRead, FailuresGiveTheClientsTextAndExitCode)
{
    zlmtest::TestSimulator sim(Scenario());
    // Device 2 answers with a document that has no model. The run reports the client's text with
    // exit code 1, and the GET count shows one transfer for each of the 2 tries.
    const ToolRun notDevice = RunTool("read --tries 2 " + Url(sim, 2));
    EXPECT_EQ(notDevice.exitCode, 1);
    EXPECT_EQ(notDevice.err, "Invalid XML file\n");
    EXPECT_EQ(sim.Gets(2, "/values.xml"), 2); // one transfer per try

    // Options may follow the URL. A refused connect exits with 3, prints nothing on stdout and
    // names the host on stderr.
    const ToolRun refused = RunTool("read " + Url(sim, 3) + " --tries 3");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(sim.Address(3)), std::string::npos) << refused.err;
}

TEST(DevinfoRead, BadArgumentsAreUsageErrors)
{
    // Each of these command lines must end with exit code 2, print nothing on stdout and print
    // something on stderr.
    for (const char* arguments : {"read http://127.0.0.2/other.xml", "read http://:80/", "read http://127.0.0.2:0/",
                                  "read --tries 0 x.xml", "read --tries", "read http://127.0.0.2 extra"}) {
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_NE(run.err, "") << arguments;
    }
}
