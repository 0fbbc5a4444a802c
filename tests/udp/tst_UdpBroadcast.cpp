// A search with the default targets finds devices in another network through the broadcast:
// two network namespaces made by the test, joined by a veth pair, the simulator in one and
// zlm-devinfo in the other. Nothing here leaves the namespaces.

#include "TChildProcess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using zlmtest::TChildProcess;

namespace {

bool Shell(const std::string& ACommand)
{
    return std::system((ACommand + " >/dev/null 2>&1").c_str()) == 0;
}

// "READY <pid>" from a peer, or a reason to skip.
std::optional<std::string> AwaitReady(TChildProcess& APeer, pid_t& APid)
{
    const auto line = APeer.ReadLine();
    if (!line)
        return "the namespace helper did not start";
    if (line->rfind("UNSHARE-FAILED", 0) == 0)
        return "cannot create network namespaces here (" + line->substr(15) + "); run as root";
    if (line->rfind("READY ", 0) != 0)
        return "unexpected helper output: " + *line;
    APid = static_cast<pid_t>(std::stol(line->substr(6)));
    return std::nullopt;
}

} // namespace

TEST(UdpBroadcast, SearchWithDefaultTargetsFindsDevicesOfTheOtherNamespace)
{
    unsetenv("ZLM_SEARCH_TARGETS"); // the default targets are what this test is about
    const std::string port = "9999";
    const std::string devicesEnd = "zu" + std::to_string(getpid()) + "d";
    const std::string searchEnd = "zu" + std::to_string(getpid()) + "s";

    TChildProcess devices({NETNS_PEER, devicesEnd, "192.0.2.1/24", "--", ZLM_DEVSIM, "--devices", "3", "--family",
                           "KESTRION", "--port", "0", "--first-address", "127.0.0.40", "--udp", "0.0.0.0:" + port});
    TChildProcess search({NETNS_PEER, searchEnd, "192.0.2.2/24", "--", ZLM_DEVINFO, "search", "--timeout", "1.5"});
    pid_t devicesPid = 0;
    pid_t searchPid = 0;
    if (auto reason = AwaitReady(devices, devicesPid))
        GTEST_SKIP() << *reason;
    if (auto reason = AwaitReady(search, searchPid))
        GTEST_SKIP() << *reason;

    if (!Shell("ip link add " + devicesEnd + " type veth peer name " + searchEnd))
        GTEST_SKIP() << "cannot create a veth pair here (needs CAP_NET_ADMIN and veth support)";
    // Should a step fail before both ends have moved, the pair does not outlive the test.
    struct TPairRemover
    {
        std::string name;
        ~TPairRemover() { Shell("ip link del " + name); }
    } remover{devicesEnd};
    ASSERT_TRUE(Shell("ip link set " + devicesEnd + " netns " + std::to_string(devicesPid)));
    ASSERT_TRUE(Shell("ip link set " + searchEnd + " netns " + std::to_string(searchPid)));

    devices.Send("GO");
    ASSERT_EQ(devices.ReadLine(), "CONFIGURED");
    const auto ready = devices.ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready && ready->find(" udp=0.0.0.0:" + port) != std::string::npos) << ready.value_or("(nothing)");

    search.Send("GO");
    ASSERT_EQ(search.ReadLine(), "CONFIGURED");
    const std::string output = search.ReadAll(std::chrono::seconds(20));
    EXPECT_EQ(search.Wait(), 0) << output;

    // The search side's own unicast target (127.0.0.1:9999) is empty: only the broadcast on the
    // veth reaches the devices.
    const auto found = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(found.is_array()) << output;
    ASSERT_EQ(found.size(), 3u) << output;
    std::vector<std::string> addresses;
    for (const auto& device : found)
        addresses.push_back(device.value("address", ""));
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.40", "127.0.0.41", "127.0.0.42"}));
    EXPECT_EQ(found[1].value("model", ""), "Kestrion model 3");
    EXPECT_EQ(devices.Stop(), 0);
}
