// "zlm-devinfo search" with no options finds a simulator started with no UDP options: the
// simulator answers on 127.0.0.1:9999, the unicast target every search also asks. This test
// runs alone (port 9999 is the same for every simulator in the namespace).

#include "TChildProcess.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zlmtest::TChildProcess;

namespace {

// The default targets include every broadcast-capable interface: only run where there is none.
bool OnlyLoopbackIsUp()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool only = true;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_UP) && !(ifa->ifa_flags & IFF_LOOPBACK))
            only = false;
    }
    freeifaddrs(list);
    return only;
}

TEST(DevsimDefaultSearch, DevinfoFindsTheSimulatorWithoutOptions)
{
    if (!OnlyLoopbackIsUp())
        GTEST_SKIP() << "an interface other than loopback is up: run the tests inside their network namespace";
    unsetenv("ZLM_SEARCH_TARGETS");
    TChildProcess simulator(
        {ZLM_DEVSIM, "--devices", "2", "--family", "KESTRION", "--port", "0", "--first-address", "127.0.0.30"});
    const auto ready = simulator.ReadLine(20s);
    ASSERT_TRUE(ready && ready->find(" udp=127.0.0.1:9999") != std::string::npos) << ready.value_or("(nothing)");

    TChildProcess search({ZLM_DEVINFO, "search"});
    const std::string output = search.ReadAll(20s);
    ASSERT_EQ(search.Wait(), 0) << output;
    const auto found = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(found.is_array()) << output;
    ASSERT_EQ(found.size(), 2u) << output;
    EXPECT_EQ(found[0].value("address", ""), "127.0.0.30");
    EXPECT_EQ(found[1].value("address", ""), "127.0.0.31");
    EXPECT_EQ(found[0].value("model", ""), "Kestrion model 3");
    EXPECT_EQ(found[0].value("catalogueType", 0), 3);
    EXPECT_EQ(simulator.Stop(), 0);
}

} // namespace

namespace {

// Simulators run side by side in tests: only the first gets the default port.
TEST(DevsimDefaultSearch, SecondSimulatorGoesOnWithoutTheTakenPort)
{
    TChildProcess first({ZLM_DEVSIM, "--devices", "1", "--family", "KESTRION", "--port", "0"});
    const auto firstReady = first.ReadLine(20s);
    ASSERT_TRUE(firstReady && firstReady->find(" udp=127.0.0.1:9999") != std::string::npos)
        << firstReady.value_or("(nothing)");

    TChildProcess second(
        {ZLM_DEVSIM, "--devices", "1", "--family", "KESTRION", "--port", "0", "--first-address", "127.0.0.3"});
    const auto secondReady = second.ReadLine(20s);
    ASSERT_TRUE(secondReady && secondReady->find(" udp=none") != std::string::npos)
        << secondReady.value_or("(nothing)");

    // Asked for explicitly, the port must be had.
    TChildProcess third({ZLM_DEVSIM, "--devices", "1", "--family", "KESTRION", "--port", "0", "--first-address",
                         "127.0.0.4", "--udp", "127.0.0.1:9999"});
    EXPECT_FALSE(third.ReadLine(20s));
    EXPECT_EQ(third.Wait(), 1);
    EXPECT_EQ(second.Stop(), 0);
    EXPECT_EQ(first.Stop(), 0);
}

} // namespace
