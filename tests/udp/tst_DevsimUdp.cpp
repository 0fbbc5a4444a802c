// zlm-devsim answers UDP searches for all its devices through one socket and applies setup
// sends: found through the SDK's search object, read back over HTTP.

#include "EventHandler.h"
#include "TChildProcess.h"
#include "TIoXml2.h"
#include "TUdps.h"
#include "TestLoop.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <event2/event.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zlmapi::EventHandler;
using zlmapi::TSdkErrorEventArgs;
using zlmapi::TSdkSimpleEventArgs;
using zlmapi::TUdps;
using zlmapi::TUdpsDevice;
using zlmtest::TChildProcess;

namespace {

using zlmtest::LoopBase;
using zlmtest::RunLoopFor;
using zlmtest::RunLoopUntil;

// libcurl write callback: appends each chunk to the string given as CURLOPT_WRITEDATA and returns
// the full byte count, since any smaller count makes libcurl abort the transfer.
size_t collect(char* AData, size_t ASize, size_t ACount, void* ABody)
{
    static_cast<std::string*>(ABody)->append(AData, ASize * ACount);
    return ASize * ACount;
}

// Returns the body, or an empty string on any libcurl error or after the 5-second limit; NOPROXY
// "*" keeps proxy variables of the environment away from these local requests.
std::string HttpGet(const std::string& AUrl)
{
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_OK ? body : std::string();
}

// "ADDR:PORT" of a field of the simulator's ready line.
std::string ReadyField(const std::string& ALine, const std::string& AKey)
{
    const auto at = ALine.find(" " + AKey + "=");
    if (at == std::string::npos)
        return {};
    const auto start = at + AKey.size() + 2;
    return ALine.substr(start, ALine.find(' ', start) - start);
}

class TEvents
{
public:
    explicit TEvents(TUdps& AUdps)
    {
        // Each handler appends the event's name, so tests can check the order of events and which
        // came last.
        AUdps.OnSearchDone = new EventHandler<TEvents, TSdkSimpleEventArgs>(this, &TEvents::OnSearchDone);
        AUdps.OnSetupDone = new EventHandler<TEvents, TSdkSimpleEventArgs>(this, &TEvents::OnSetupDone);
        AUdps.OnError = new EventHandler<TEvents, TSdkErrorEventArgs>(this, &TEvents::OnError);
    }
    void OnSearchDone(TSdkSimpleEventArgs*) { names.push_back("SearchDone"); }
    void OnSetupDone(TSdkSimpleEventArgs*) { names.push_back("SetupDone"); }
    void OnError(TSdkErrorEventArgs* AArgs)
    {
        names.push_back("Error");
        // Only the most recent error's kind and message are kept.
        kind = AArgs->kind;
        message = AArgs->message;
    }
    std::vector<std::string> names;
    int kind = -1;
    std::string message;
};

class DevsimUdp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoopBase();
        unsetenv("ZLM_SEARCH_TARGETS");
        zlmSetSearchWindow(500);
        zlmSetSearchTargets(nullptr);
        simulator = std::make_unique<TChildProcess>(
            std::vector<std::string>{ZLM_DEVSIM, "--devices", "3", "--model", "20002", "--port", "0", "--version",
                                     "2.0.4", "--first-address", "127.0.0.20", "--udp", "127.0.0.1:0"});
        const auto ready = simulator->ReadLine(20s);
        // The first output line must start with "ready "; anything else, or nothing within 20
        // seconds, stops the setup.
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
        const std::string udp = ReadyField(*ready, "udp");
        ASSERT_EQ(udp.rfind("127.0.0.1:", 0), 0u) << *ready;
        udpPort = std::stoi(udp.substr(10));
        udps = std::make_unique<TUdps>(this);
        // The search object is pointed at the simulator's reported UDP port on loopback.
        udps->Configure("127.0.0.1", udpPort, "Zlm-Zevuroda");
        events = std::make_unique<TEvents>(*udps);
    }

    // The simulator ends cleanly on SIGTERM; a crash or a sanitizer report at its exit fails.
    void TearDown() override
    {
        if (simulator) {
            // Stop sends SIGTERM and waits; anything but exit code 0, including death by a signal
            // (-1), fails the test.
            EXPECT_EQ(simulator->Stop(), 0);
        }
    }

    bool Search()
    {
        // Counting the events first means only an event arriving after this Search call counts,
        // never an earlier SearchDone.
        const size_t before = events->names.size();
        // True only when Search returned 0, a new event came before RunLoopUntil gave up, and that
        // event was SearchDone rather than Error.
        return udps->Search() == 0 && RunLoopUntil([&] { return events->names.size() > before; }) &&
               events->names.back() == "SearchDone";
    }

    std::unique_ptr<TChildProcess> simulator;
    int udpPort = 0;
    std::unique_ptr<TUdps> udps;
    std::unique_ptr<TEvents> events;
};

TEST_F(DevsimUdp, EveryDeviceAnswersWithItsEntry)
{
    ASSERT_TRUE(Search());
    ASSERT_EQ(udps->GetCount(), 3);
    for (int i = 0; i < 3; ++i) {
        TUdpsDevice device;
        ASSERT_EQ(udps->GetDevice(i, &device), 0);
        SCOPED_TRACE(device.name);
        EXPECT_EQ(device.address, "127.0.0." + std::to_string(20 + i));
        EXPECT_EQ(device.firmwareVersion, "2.0.4");
        EXPECT_EQ(device.deviceType, 2);
        EXPECT_EQ(device.typeExtension, 2);
        EXPECT_EQ(device.catalogueType(), 20002);
        EXPECT_EQ(device.modelText, "Device model 20002");
        // The address and HTTP port of the entry are where the device's documents are.
        const std::string values =
            HttpGet("http://" + device.address + ":" + std::to_string(device.httpPort) + "/values.xml");
        // The name found by the search must appear in values.xml fetched from the address and HTTP
        // port the same entry reported.
        EXPECT_NE(values.find(device.name), std::string::npos) << values;
    }
}

TEST_F(DevsimUdp, RenameBySetupSendShowsInSearchAndDocument)
{
    ASSERT_TRUE(Search());
    TUdpsDevice device;
    ASSERT_EQ(udps->GetDevice(1, &device), 0);
    device.name = "Boiler room";
    ASSERT_EQ(udps->SendSetup(1, &device), 0);
    // The last event was the SearchDone above; waiting until it changes waits for the setup's own
    // outcome.
    ASSERT_TRUE(RunLoopUntil([&] { return events->names.back() != "SearchDone"; }));
    ASSERT_EQ(events->names.back(), "SetupDone") << events->message;

    ASSERT_TRUE(Search());
    TUdpsDevice again;
    ASSERT_EQ(udps->GetDevice(1, &again), 0);
    EXPECT_EQ(again.name, "Boiler room");
    const std::string values =
        HttpGet("http://" + again.address + ":" + std::to_string(again.httpPort) + "/values.xml");
    EXPECT_NE(values.find("Boiler room"), std::string::npos) << values;
}

TEST_F(DevsimUdp, AddressChangeIsRefused)
{
    ASSERT_TRUE(Search());
    TUdpsDevice device;
    ASSERT_EQ(udps->GetDevice(0, &device), 0);
    device.address = "127.0.0.99";
    ASSERT_EQ(udps->SendSetup(0, &device), 0);
    // The simulator's refusal of the setup arrives as an Error event, not as a failed SendSetup
    // call.
    ASSERT_TRUE(RunLoopUntil([&] { return events->names.back() != "SearchDone"; }));
    EXPECT_EQ(events->names.back(), "Error");
    // Kind and message are those the simulator sends back with its refusal.
    EXPECT_EQ(events->kind, 1);
    EXPECT_EQ(events->message, "The simulator cannot change a device's address");
}

} // namespace
