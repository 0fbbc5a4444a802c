// The SDK's UDP search object against the simulator's UDP answer: results, return codes,
// events and their delivery to the loop thread, and the life of the shared window.

#include "EventHandler.h"
#include "Session2.h"
#include "TIoXml2.h"
#include "TMessageWindow.h"
#include "TOneFreeDescriptor.h"
#include "TTestResponder.h"
#include "TUdps.h"
#include "TestLoop.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zlmapi::EventHandler;
using zlmapi::TSdkErrorEventArgs;
using zlmapi::TSdkSimpleEventArgs;
using zlmapi::TUdps;
using zlmapi::TUdpsDevice;
using zlmtest::TTestResponder;

namespace {

using zlmtest::LoopBase;
using zlmtest::RunLoopFor;
using zlmtest::RunLoopUntil;

using Clock = std::chrono::steady_clock;

// Stands in for the main window: records every event with the state seen at that moment.
class TWindowStandIn
{
public:
    // One record per event. count is GetCount() at the moment the handler ran, so -2 means the
    // object was still busy. thread and at let tests check which thread delivered the event and
    // when.
    struct Event
    {
        std::string name;
        int count = 0;
        // kind, code, subCode, message and detail are filled only for Error events. The simple
        // events keep these defaults, so kind stays -1 for them.
        int kind = -1;
        int code = 0;
        int subCode = 0;
        std::string message;
        std::string detail;
        std::thread::id thread;
        Clock::time_point at;
    };

    // Replaces all five handlers of the object with ones bound to this instance. Each test
    // declares it after the object it watches, so it is destroyed first.
    explicit TWindowStandIn(TUdps& AUdps) : udps(AUdps)
    {
        udps.OnSearchStart =
            new EventHandler<TWindowStandIn, TSdkSimpleEventArgs>(this, &TWindowStandIn::OnSearchStart);
        udps.OnSearchDone = new EventHandler<TWindowStandIn, TSdkSimpleEventArgs>(this, &TWindowStandIn::OnSearchDone);
        udps.OnSetupStart = new EventHandler<TWindowStandIn, TSdkSimpleEventArgs>(this, &TWindowStandIn::OnSetupStart);
        udps.OnSetupDone = new EventHandler<TWindowStandIn, TSdkSimpleEventArgs>(this, &TWindowStandIn::OnSetupDone);
        udps.OnError = new EventHandler<TWindowStandIn, TSdkErrorEventArgs>(this, &TWindowStandIn::OnError);
    }

    void OnSearchStart(TSdkSimpleEventArgs* AArgs) { Simple("SearchStart", AArgs); }
    void OnSearchDone(TSdkSimpleEventArgs* AArgs) { Simple("SearchDone", AArgs); }
    void OnSetupStart(TSdkSimpleEventArgs* AArgs) { Simple("SetupStart", AArgs); }
    void OnSetupDone(TSdkSimpleEventArgs* AArgs) { Simple("SetupDone", AArgs); }
    void OnError(TSdkErrorEventArgs* AArgs)
    {
        // Each handler checks that the sender is the object it was attached to, so an event
        // reaching the wrong object fails the test.
        EXPECT_EQ(AArgs->sender, &udps);
        events.push_back({"Error", udps.GetCount(), AArgs->kind, AArgs->code, AArgs->subCode, AArgs->message,
                          AArgs->detail, std::this_thread::get_id(), Clock::now()});
    }

    // Event names in arrival order, used to compare the whole event sequence in a single check.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& event : events)
            names.push_back(event.name);
        return names;
    }

    bool Has(const std::string& AName) const
    {
        for (const auto& event : events) {
            if (event.name == AName)
                return true;
        }
        return false;
    }

    // Precondition: at least one event has been recorded, since back() on an empty vector is
    // undefined.
    const Event& Last() const { return events.back(); }

    // Public so tests can read sizes and fields directly, and so SearchAndWait can scan only the
    // entries added after a given index.
    std::vector<Event> events;

private:
    void Simple(const char* AName, TSdkSimpleEventArgs* AArgs)
    {
        EXPECT_EQ(AArgs->sender, &udps);
        Event event;
        event.name = AName;
        // The window reads the list in OnSearchDone; in the start events the object is busy.
        event.count = udps.GetCount();
        event.thread = std::this_thread::get_id();
        event.at = Clock::now();
        events.push_back(event);
    }

    // A reference, not ownership; the object must outlive this instance.
    TUdps& udps;
};

class Udps : public ::testing::Test
{
protected:
    // Each test starts from the same settings. There is no environment or explicit target list, so
    // the Configure target is used. The collection window is 300 ms, the setup time-out 600 ms and
    // the session time divisor 4.
    void SetUp() override
    {
        LoopBase();
        // Clears the variable in case an earlier test left it set.
        unsetenv("ZLM_SEARCH_TARGETS");
        zlmSetSearchTargets(nullptr);
        zlmSetSearchWindow(300);
        zlmSetSetupTimeout(600);
        zlmtcp2::TSession::SetTimeDivisor(4);
    }

    void TearDown() override
    {
        // The divisor and target list are restored so that suites running later see the defaults.
        zlmtcp2::TSession::SetTimeDivisor(1);
        zlmSetSearchTargets(nullptr);
    }

    // As the main window does it, against a responder on loopback.
    std::unique_ptr<TUdps> MakeUdps(const TTestResponder& AResponder)
    {
        // The fixture itself is passed as the owner argument. Configure points the object at the
        // responder's port on loopback.
        auto udps = std::make_unique<TUdps>(this);
        udps->Configure("127.0.0.1", AResponder.Port(), "Zlm-Zevuroda");
        return udps;
    }

    // Returns false at once if Search refuses. Otherwise it runs the loop until SearchDone or
    // Error appears among the events added after the call, so events from an earlier search cannot
    // end the wait. RunLoopUntil's result is returned, which is false on its time-out.
    static bool SearchAndWait(TUdps& AUdps, TWindowStandIn& AWindow)
    {
        const size_t before = AWindow.events.size();
        if (AUdps.Search() != 0)
            return false;
        return RunLoopUntil([&] {
            for (size_t i = before; i < AWindow.events.size(); ++i) {
                if (AWindow.events[i].name == "SearchDone" || AWindow.events[i].name == "Error")
                    return true;
            }
            return false;
        });
    }
};

TEST_F(Udps, SearchListsTheAnsweringDevicesWithEveryField)
{
    TTestResponder responder(3);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));
    ASSERT_EQ(window.Names(), (std::vector<std::string>{"SearchStart", "SearchDone"}));
    EXPECT_EQ(window.events[0].count, -2); // busy while searching
    EXPECT_EQ(window.events[1].count, 3);
    // SearchDone arrives on the thread that runs the loop, which is the test's own thread.
    EXPECT_EQ(window.events[1].thread, std::this_thread::get_id());

    TUdpsDevice device;
    // Index 2 is the third device. The responder's device list gives the expected raw entry for
    // the fields that are not checked against literals.
    ASSERT_EQ(udps->GetDevice(2, &device), 0);
    const ZlmDeviceEntry e = responder.Devices()[2].entry;
    EXPECT_EQ(device.name, "Device-0002");
    EXPECT_EQ(device.address, "127.0.0.4");
    EXPECT_EQ(device.httpPort, 8002);
    EXPECT_EQ(device.modelText, e.model);
    EXPECT_EQ(device.firmwareVersion, "2.1.2");
    EXPECT_EQ(device.deviceType, 2);
    EXPECT_EQ(device.typeExtension, 1);
    EXPECT_EQ(device.catalogueType(), 10002); // the window's look-up rule
    EXPECT_EQ(device.number1, 102);
    EXPECT_EQ(device.settingText1, "255.255.255.0");
    EXPECT_EQ(device.settingText2, "127.0.0.254");
    EXPECT_EQ(device.settingText3, "192.0.2.53");
    EXPECT_EQ(device.settingText4, "setting-four");
    EXPECT_EQ(std::vector<int>({device.flag1, device.flag2, device.flag3, device.flag4, device.flag5}),
              std::vector<int>({1, 2, 3, 4, 55}));
    EXPECT_EQ(std::vector<int>({device.number2, device.number3, device.number4, device.number5, device.number6,
                                device.number7, device.number8, device.number9, device.number10, device.number11}),
              std::vector<int>({0xBEEF, 3, 4, 5, 6, 7, 8, 9, 10, 0x1234}));
    EXPECT_EQ(device.text2, "text-two");
    EXPECT_EQ(device.text3, "text-three");
    EXPECT_EQ(device.text4, "the fourth text, longer than the others");
}

TEST_F(Udps, ListHoldsAtMostAThousandDevices)
{
    // 1200 answering devices against a cap of 1000. The collection window is widened to 1500 ms to
    // leave time for all the answers.
    TTestResponder responder(1200);
    zlmSetSearchWindow(1500);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));
    EXPECT_EQ(udps->GetCount(), 1000);
    TUdpsDevice device;
    // Index 999 is the last one kept. Index 1000 is one past the end and gives -3, like any other
    // out-of-range index.
    EXPECT_EQ(udps->GetDevice(999, &device), 0);
    EXPECT_EQ(udps->GetDevice(1000, &device), -3);
}

TEST_F(Udps, BusyObjectRefusesWithoutEvents)
{
    TTestResponder responder(1);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    // SearchStart is raised before Search returns 0, so exactly one event exists before the loop
    // has run.
    ASSERT_EQ(udps->Search(), 0);
    ASSERT_EQ(window.events.size(), 1u);
    TUdpsDevice device;
    // While the object is busy each call returns -2 and raises nothing; the size check after these
    // calls proves no event was raised.
    EXPECT_EQ(udps->Search(), -2);
    EXPECT_EQ(udps->GetCount(), -2);
    EXPECT_EQ(udps->GetDevice(0, &device), -2);
    EXPECT_EQ(udps->SetDevice(0, &device), -2);
    EXPECT_EQ(udps->SendSetup(0, &device), -2);
    EXPECT_EQ(udps->SendCommand(0), -2);
    EXPECT_EQ(window.events.size(), 1u);
    // The loop runs until the search finishes, so it ends before the object and window are
    // destroyed.
    ASSERT_TRUE(RunLoopUntil([&] { return window.Has("SearchDone"); }));
}

class UdpsBadIndex : public Udps, public ::testing::WithParamInterface<int>
{
};

TEST_P(UdpsBadIndex, IsOutOfRange)
{
    TTestResponder responder(2);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));
    // 99 maps to GetCount(), here 2, which is the first index past the list.
    const int index = GetParam() == 99 ? udps->GetCount() : GetParam();
    TUdpsDevice device;
    EXPECT_EQ(udps->GetDevice(index, &device), -3);
    EXPECT_EQ(udps->SetDevice(index, &device), -3);
    EXPECT_EQ(udps->SendSetup(index, &device), -3);
    EXPECT_EQ(udps->SendCommand(index), -3);
    // The two events are SearchStart and SearchDone; a bad index returns -3 without raising
    // anything.
    EXPECT_EQ(window.events.size(), 2u); // no event for a bad index
}

// 99 stands for the count itself.
INSTANTIATE_TEST_SUITE_P(Indexes, UdpsBadIndex, ::testing::Values(-1, 99, 1000));

TEST_F(Udps, SetDeviceTruncatesAndTheSetupSendCarriesIt)
{
    TTestResponder responder(2);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));

    TUdpsDevice device;
    ASSERT_EQ(udps->GetDevice(1, &device), 0);
    // A 120-character name reads back as 99 characters. The 20-character address below is cut to
    // its first 15.
    device.name = std::string(120, 'x');
    device.address = "127.0.0.123-and-more";
    device.flag2 = 7;
    device.number1 = 70000; // 16 bits in the entry
    ASSERT_EQ(udps->SetDevice(1, &device), 0);
    TUdpsDevice back;
    ASSERT_EQ(udps->GetDevice(1, &back), 0);
    EXPECT_EQ(back.name, std::string(99, 'x'));
    EXPECT_EQ(back.address, "127.0.0.123-and");
    EXPECT_EQ(back.flag2, 7);
    // 70000 - 65536 = 4464: only the low 16 bits survive.
    EXPECT_EQ(back.number1, 70000 - 65536);
    EXPECT_EQ(back.modelText, device.modelText); // not settable, untouched

    device.name = "Renamed";
    // The four option values are recorded by the responder; the third one, 3, is checked below as
    // options[2].
    ASSERT_EQ(udps->SendSetupEx(1, &device, 1, 2, 3, 4), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return window.Has("SetupDone"); }));
    // SendCommand on the same index makes a second setup send. The responder records its entry
    // command as 1 and its options as zero.
    ASSERT_EQ(udps->SendCommand(1), 0);
    // Six events: two from the search, then a SetupStart and a SetupDone for each send.
    ASSERT_TRUE(RunLoopUntil([&] { return window.events.size() == 6; }));
    EXPECT_EQ(window.Names(), (std::vector<std::string>{"SearchStart", "SearchDone", "SetupStart", "SetupDone",
                                                        "SetupStart", "SetupDone"}));

    const auto setups = responder.Setups();
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_STREQ(setups[0].entry.name, "Renamed");
    EXPECT_EQ(setups[0].entry.command, 0);
    EXPECT_EQ(setups[0].options[2], 3);
    EXPECT_EQ(setups[1].entry.command, 1);
    EXPECT_EQ(setups[1].options[2], 0);
}

TEST_F(Udps, RefusedStartRaisesErrorBeforeReturning)
{
    TTestResponder responder(1);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    // An unparsable port in the environment list makes Search refuse at once. The Error event is
    // raised before Search returns, so it is already recorded without running the loop.
    setenv("ZLM_SEARCH_TARGETS", "127.0.0.1:not-a-port", 1);
    EXPECT_EQ(udps->Search(), -1);
    unsetenv("ZLM_SEARCH_TARGETS");
    ASSERT_EQ(window.events.size(), 1u);
    const auto& error = window.Last();
    EXPECT_EQ(error.name, "Error");
    EXPECT_EQ(error.kind, 0);
    EXPECT_EQ(error.code, ZLM_ERROR_BAD_TARGETS);
    EXPECT_EQ(error.message, "Bad search target list");
    EXPECT_EQ(error.detail, "127.0.0.1:not-a-port");
    // After the refusal the object is idle, with State 0 and an empty list.
    EXPECT_EQ(udps->State(), 0);
    EXPECT_EQ(udps->GetCount(), 0);
}

TEST_F(Udps, SearchWithoutAnswerLeavesNothingListed)
{
    TTestResponder responder(3);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));
    ASSERT_EQ(udps->GetCount(), 3);
    // With the responder stopped, the second search gets no answer. The three devices found
    // earlier are dropped, so the count is 0 and index 0 is out of range.
    responder.Stop();
    ASSERT_TRUE(SearchAndWait(*udps, window));
    EXPECT_EQ(window.Last().name, "SearchDone");
    EXPECT_EQ(window.Last().count, 0);
    TUdpsDevice device;
    EXPECT_EQ(udps->GetDevice(0, &device), -3);
}

TEST_F(Udps, SetupFailureArrivesAsErrorOfKindOne)
{
    TTestResponder responder(1);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    ASSERT_TRUE(SearchAndWait(*udps, window));
    // The responder refuses the next setup with this message.
    responder.Refuse(4, "Locked by the operator");
    TUdpsDevice device;
    ASSERT_EQ(udps->GetDevice(0, &device), 0);
    ASSERT_EQ(udps->SendSetup(0, &device), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return window.Has("Error"); }));
    const auto& error = window.Last();
    EXPECT_EQ(error.kind, 1);
    EXPECT_EQ(error.code, ZLM_ERROR_REFUSED);
    EXPECT_EQ(error.subCode, 0);
    EXPECT_EQ(error.message, "Locked by the operator");
    // detail holds the responder's target text.
    EXPECT_EQ(error.detail, responder.Target());
    EXPECT_EQ(error.count, 1); // idle again, the list still there
}

// The search-error notification arrives through the window too, with the record's fields.
TEST_F(Udps, SearchFailureArrivesAsErrorOfKindZero)
{
    TTestResponder responder(1);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    // While limit is held, opening the UDP socket fails with EMFILE. Search still returns 0, and
    // the failure arrives later as an Error event.
    zlmtest::TOneFreeDescriptor limit;
    ASSERT_TRUE(limit.ready);
    const int started = udps->Search();
    const bool arrived = RunLoopUntil([&] { return window.Has("Error"); });
    // Released before any ASSERT, so the checks that follow run with descriptors available again.
    limit.Release();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(window.Names(), (std::vector<std::string>{"SearchStart", "Error"}));
    EXPECT_EQ(window.Last().kind, 0);
    EXPECT_EQ(window.Last().code, ZLM_ERROR_SOCKET);
    EXPECT_EQ(window.Last().subCode, EMFILE);
    EXPECT_EQ(window.Last().message, "Cannot open a UDP socket");
}

// The shipped pause: OnSearchDone comes 200 ms after the search ends, and the loop goes on
// running meanwhile.
TEST_F(Udps, SearchDoneWaitsTheShippedPauseWithoutBlockingTheLoop)
{
    // Checks the constant itself, since the timing bounds below assume 200 ms.
    ASSERT_EQ(TUdps::DeliveryPauseMs, 200);
    // The divisor is set back to 1 so the timing measured here is not divided.
    zlmtcp2::TSession::SetTimeDivisor(1);
    TTestResponder responder(1);
    auto udps = MakeUdps(responder);
    TWindowStandIn window(*udps);
    int ticks = 0;
    // A persistent 10 ms timer on the same loop counts ticks; ticks during the pause show that the
    // loop kept running.
    event* ticker = event_new(
        LoopBase(), -1, EV_PERSIST, [](evutil_socket_t, short, void* ACount) { ++*static_cast<int*>(ACount); }, &ticks);
    const timeval every{0, 10000};
    event_add(ticker, &every);

    const auto started = Clock::now();
    ASSERT_EQ(udps->Search(), 0);
    // State 0 marks the end of the search itself; SearchDone is delivered only after the pause.
    ASSERT_TRUE(RunLoopUntil([&] { return udps->State() == 0; })); // the library has reported
    const auto reported = Clock::now();
    const int ticksBefore = ticks;
    ASSERT_TRUE(RunLoopUntil([&] { return window.Has("SearchDone"); }));
    event_free(ticker);
    // 150 ms rather than 200 leaves room for the polling delay between the state turning 0 and
    // reported being taken.
    EXPECT_GE(window.Last().at - reported, 150ms);        // seen a little after the state turned
    EXPECT_GE(window.Last().at - started, 300ms + 200ms); // the collection window, then the pause
    // 200 ms at 10 ms per tick would give about 20 ticks. A minimum of 5 allows for slow timers
    // while still proving the loop was not blocked.
    EXPECT_GE(ticks - ticksBefore, 5);                    // timers kept firing during the pause
}

TEST_F(Udps, WindowLivesFromTheFirstObjectToTheLast)
{
    // No TUdps exists at this point, so the shared window does not either. LiveCount is compared
    // with liveBefore rather than assumed to be 0.
    EXPECT_FALSE(TUdps::WindowExists());
    const int liveBefore = TUdps::LiveCount();
    auto first = std::make_unique<TUdps>(this);
    auto second = std::make_unique<TUdps>(this);
    EXPECT_TRUE(TUdps::WindowExists());
    EXPECT_EQ(TUdps::LiveCount(), liveBefore + 2);
    // Destroying one of the two objects leaves the window in place; only the last one destroyed
    // takes it down.
    first.reset();
    EXPECT_TRUE(TUdps::WindowExists());
    second.reset();
    EXPECT_FALSE(TUdps::WindowExists());
    EXPECT_EQ(TUdps::LiveCount(), liveBefore);

    // A new first object makes it again and can search.
    TTestResponder responder(1);
    auto third = MakeUdps(responder);
    TWindowStandIn window(*third);
    EXPECT_TRUE(TUdps::WindowExists());
    // Proves that the recreated window delivers events.
    ASSERT_TRUE(SearchAndWait(*third, window));
    EXPECT_EQ(third->GetCount(), 1);
}

// An object destroyed while its OnSearchDone waits in the pause gets nothing afterwards, not
// even a new object made at the same address.
TEST_F(Udps, DestroyedObjectReceivesNoPendingMessage)
{
    TTestResponder responder(1);
    // Keeps at least one object alive, so the window and its pending message outlive the destroyed
    // object.
    auto keeper = std::make_unique<TUdps>(this); // keeps the window alive
    // Raw storage lets the successor be built at exactly the same address, so a delivery that went
    // by address alone would reach it.
    alignas(TUdps) unsigned char storage[sizeof(TUdps)];
    auto* udps = new (storage) TUdps(this);
    udps->Configure("127.0.0.1", responder.Port(), "Zlm-Zevuroda");
    ASSERT_EQ(udps->Search(), 0);
    // Wait without running the loop: only the loop delivers, so the message stays pending
    // however slow the machine is.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (udps->State() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(udps->State(), 0);
    ASSERT_GE(zlmapi::TMessageWindow::Pending(), 1u);
    // An explicit destructor call; the storage is not freed, only reused.
    udps->~TUdps();

    auto* successor = new (storage) TUdps(this);
    TWindowStandIn window(*successor);
    // 400 ms is longer than the pause. The pending message must be dropped, not delivered to the
    // successor.
    RunLoopFor(400ms);
    EXPECT_TRUE(window.events.empty());
    EXPECT_EQ(zlmapi::TMessageWindow::Pending(), 0u);
    // An object built with placement new needs an explicit destructor call before its storage goes
    // out of scope.
    successor->~TUdps();
}

} // namespace
