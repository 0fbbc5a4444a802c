// End-to-end reads through TIoXml2 against zlm-devsim on loopback: the events of a read,
// failures, retries, closing and destroying clients mid-read, and the 25-transfer budget.

#include "Session2.h"
#include "TDeviceRecord.h"
#include "TFamilyEntry.h"
#include "TIoXml2.h"
#include "TMessageWindow.h"
#include "TSdkActivity.h"
#include "TestLoop.h"
#include "TestSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace zlmapi;
using namespace std::chrono_literals;
using nlohmann::json;
using zlmtcp2::TSession;

namespace {

// Owns a client the way a process controller does and records what reaches it.
class Recorder
{
public:
    // Points each of the client's seven events at a method of this recorder, so every event the
    // client raises appends one short word to events, in the order it reaches the recorder. The
    // default address and port are used only by tests whose client never opens a transfer.
    explicit Recorder(const std::string& AAddress = "127.0.0.1", int APort = 80) : client(this)
    {
        client.Address = AAddress;
        client.Port = APort;
        client.OnOpen = new EventHandler<Recorder, TSdkSimpleEventArgs>(this, &Recorder::OnOpen);
        client.OnClose = new EventHandler<Recorder, TSdkSimpleEventArgs>(this, &Recorder::OnClose);
        client.OnSessionStart = new EventHandler<Recorder, TSdkSimpleEventArgs>(this, &Recorder::OnSessionStart);
        client.OnConnect = new EventHandler<Recorder, TIoXml2::TConnectEventArgs>(this, &Recorder::OnConnect);
        client.OnDone = new EventHandler<Recorder, TIoXml2::TDoneEventArgs>(this, &Recorder::OnDone);
        client.OnError = new EventHandler<Recorder, TSdkErrorEventArgs>(this, &Recorder::OnError);
        client.OnComplete = new EventHandler<Recorder, TIoXml2::TCompleteEventArgs>(this, &Recorder::OnComplete);
    }

    void OnOpen(TSdkSimpleEventArgs*) { events.push_back("open"); }
    void OnClose(TSdkSimpleEventArgs*) { events.push_back("close"); }
    void OnSessionStart(TSdkSimpleEventArgs* AArgs)
    {
        // The event must name this recorder's own client as its sender.
        EXPECT_EQ(AArgs->sender, &client);
        events.push_back("start");
        // startOrder stays null unless a test sets it; the queue test shares one vector among all
        // recorders to see in which order their reads start.
        if (startOrder)
            startOrder->push_back(this);
    }
    void OnConnect(TIoXml2::TConnectEventArgs* AArgs)
    {
        // Gives texts such as "connect 2/2" for state 2 and kind 2, which the tests compare
        // literally.
        events.push_back("connect " + std::to_string(AArgs->state) + "/" + std::to_string(AArgs->kind));
    }
    void OnDone(TIoXml2::TDoneEventArgs* AArgs)
    {
        events.push_back("done " + std::to_string(AArgs->state));
        // ASSERT_NE in a void method returns at once, so with no device record none of the fields
        // below is filled, and the comparisons that follow fail visibly.
        ASSERT_NE(AArgs->device, nullptr);
        doneAddress = AArgs->address;
        donePort = AArgs->port;
        model = AArgs->device->ModelNumber;
        // Left empty when the record has no family entry.
        family = AArgs->device->Family ? AArgs->device->Family->Key : "";
        firmware = AArgs->device->FirmwareVersion;
        // Uses the Mac when there is one and falls back to the Imei, so the field is filled for
        // records that carry only one of them.
        identity = AArgs->device->Mac.empty() ? AArgs->device->Imei : AArgs->device->Mac;
        // Taken inside the handler, so it shows the state the client has while done is delivered;
        // the family test expects 1 here.
        stateInDone = client.State();
    }
    void OnError(TSdkErrorEventArgs* AArgs)
    {
        events.push_back("error " + std::to_string(AArgs->code));
        error = *AArgs;
        // Read inside the handler, so the status of the failed reply is kept even if the client
        // changes it later.
        httpStatusInError = client.LastHttpStatus;
    }
    void OnComplete(TIoXml2::TCompleteEventArgs* AArgs) { events.push_back("complete " + std::to_string(AArgs->code)); }

    bool Finished() const
    {
        // rfind with position 0 is a prefix test. The recorder counts as finished only while its
        // last event is a done or an error, so a trailing close or complete makes it unfinished.
        return !events.empty() && (events.back().rfind("done", 0) == 0 || events.back().rfind("error", 0) == 0);
    }

    TIoXml2 client;
    std::vector<std::string> events;
    // Not owned; it points into a vector owned by the test.
    std::vector<Recorder*>* startOrder = nullptr;
    std::string doneAddress, family, firmware, identity;
    // The -1 and 0 defaults show whether OnDone or OnError ran at all.
    int donePort = 0, model = -1, stateInDone = -1, httpStatusInError = -1;
    TSdkErrorEventArgs error;
};

class IoXml2Test : public ::testing::Test
{
protected:
    // Creates the shared event loop before any client or simulator needs it.
    void SetUp() override { zlmtest::LoopBase(); }
    void TearDown() override
    {
        // Sets time back to normal speed, so a test that shortens time-outs cannot affect the next
        // one.
        TSession::SetTimeDivisor(1);
        // Nothing may be left behind: no request, session or message.
        EXPECT_TRUE(zlmtest::RunLoopUntil([] { return !TSdkActivity::InFlight(); }, 5s));
        EXPECT_EQ(TIoXml2::HttpSessions(), 0);
    }

    static bool Wait(const Recorder& ARecorder, std::chrono::milliseconds ALimit = 10s)
    {
        // Runs the loop until the recorder has a done or an error, for at most ALimit, and returns
        // false on time-out.
        return zlmtest::RunLoopUntil([&] { return ARecorder.Finished(); }, ALimit);
    }

    static json Device(const std::string& AFamily, const json& AExtra = json::object())
    {
        // Port 0 and this address are defaults: keys in AExtra replace them through update, so
        // {"port", 8080} replaces port 0, and Scenario replaces the address in every case.
        json device = {{"address", "127.0.0.2"}, {"port", 0}, {"family", AFamily}};
        device.update(AExtra);
        return device;
    }

    static json Scenario(std::initializer_list<json> ADevices)
    {
        json list = json::array();
        int n = 2;
        // device is a copy, so changing its address does not touch the initializer list.
        for (json device : ADevices) {
            device["address"] = "127.0.0." + std::to_string(n++);
            list.push_back(device);
        }
        return {{"devices", list}};
    }
};

using Strings = std::vector<std::string>;

// OnComplete is raised at once inside the loop while the other events are posted, so its
// place among them depends on timing; the posted events keep their order.
Strings Posted(const Strings& AEvents)
{
    // Keeps every event except complete, in order: {"open","complete 0","start","done 2"} gives
    // {"open","start","done 2"}.
    Strings posted;
    for (const std::string& e : AEvents)
        if (e.rfind("complete", 0) != 0)
            posted.push_back(e);
    return posted;
}

Strings Completes(const Strings& AEvents)
{
    // Keeps only the complete events, so tests can count them and check their codes apart from the
    // others.
    Strings completes;
    for (const std::string& e : AEvents)
        if (e.rfind("complete", 0) == 0)
            completes.push_back(e);
    return completes;
}

} // namespace

// The parameter is the family key that the simulator serves and that the record must report.
class FamilyReadTest : public IoXml2Test, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FamilyReadTest, ValuesDocumentGivesRecordThroughEvents)
{
    // The version string given to the device must come back unchanged as the record's firmware.
    zlmtest::TestSimulator sim(Scenario({Device(GetParam(), {{"version", "2.4.1_b7"}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    EXPECT_EQ(recorder.client.Open(), 0);
    EXPECT_EQ(recorder.client.ReadValues(), 0);
    // The client is already in state 2 right after ReadValues returns, before the loop runs.
    EXPECT_EQ(recorder.client.State(), 2);
    ASSERT_TRUE(Wait(recorder));

    EXPECT_EQ(Posted(recorder.events), (Strings{"open", "start", "connect 2/2", "done 2"}));
    EXPECT_EQ(Completes(recorder.events), (Strings{"complete 0"}));
    EXPECT_EQ(recorder.family, GetParam());
    EXPECT_EQ(recorder.model, sim.Device(0)["model"].get<int>());
    EXPECT_EQ(recorder.firmware, "2.4.1_b7");
    EXPECT_FALSE(recorder.identity.empty());
    EXPECT_EQ(recorder.doneAddress, sim.Address(0));
    EXPECT_EQ(recorder.donePort, sim.Port(0));
    // The client has left state 2 by the time done is delivered.
    EXPECT_EQ(recorder.stateInDone, 1);
    EXPECT_EQ(recorder.client.LastHttpStatus, 200);
    EXPECT_NE(recorder.client.Device(), nullptr);
    // Exactly one GET, so a successful read does not fetch the document again.
    EXPECT_EQ(sim.Gets(0, "/values.xml"), 1);
}

// Runs the read test once for each of the six family keys.
INSTANTIATE_TEST_SUITE_P(EachFamily, FamilyReadTest,
                         ::testing::Values("KESTRION", "BRISCA", "ZLM_TALVO", "ZLM_PENDRA", "ZLM_OSTREL", "CORVANE"));

TEST_F(IoXml2Test, SetupDocumentAndDirectEvents)
{
    zlmtest::TestSimulator sim(Scenario({Device("BRISCA", {{"document", "setup"}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    // With DirectEvents set, every event is raised in place, so complete has a fixed place between
    // connect and done and the full list can be compared without Posted.
    recorder.client.DirectEvents = true;
    recorder.client.Open();
    EXPECT_EQ(recorder.client.ReadSetup(), 0);
    // ReadSetup puts the client in state 3, which the connect and done events then report.
    EXPECT_EQ(recorder.client.State(), 3);
    ASSERT_TRUE(Wait(recorder));
    EXPECT_EQ(recorder.events, (Strings{"open", "start", "connect 3/2", "complete 0", "done 3"}));
    EXPECT_EQ(sim.Gets(0, "/setup.xml"), 1);
}

TEST_F(IoXml2Test, NotFoundFailsWithInvalidXmlOrParserErrorAndKeepsStatus)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "not-found"}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    recorder.client.Open();
    recorder.client.ReadValues();
    ASSERT_TRUE(Wait(recorder));
    const int code = recorder.error.code;
    // Either code is accepted; the message is checked only when the code is 1000.
    EXPECT_TRUE(code == 1000 || code == CURLE_WRITE_ERROR) << code;
    if (code == 1000) {
        EXPECT_EQ(recorder.error.message, "Invalid XML file");
    }
    // The 404 status can still be read on the client from inside the error handler.
    EXPECT_EQ(recorder.httpStatusInError, 404);
    EXPECT_EQ(recorder.error.kind, 2);
    EXPECT_EQ(recorder.error.extra, 2);
    EXPECT_EQ(recorder.error.subCode, 0);
    // A failed read puts the client back in state 1, the same state done reports after a success.
    EXPECT_EQ(recorder.client.State(), 1);
}

TEST_F(IoXml2Test, DocumentWithoutModelGivesInvalidXmlAndDropsPreviousRecord)
{
    // Device 1 returns a document without a model, which the client rejects as invalid XML.
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION"), Device("KESTRION", {{"fault", "no-model"}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    recorder.client.Open();
    recorder.client.ReadValues();
    ASSERT_TRUE(Wait(recorder));
    ASSERT_NE(recorder.client.Device(), nullptr);

    // The client stays open after its first read, so the second ReadValues needs no new Open. The
    // new Address and Port apply to that read, and the list it leaves shows no open event.
    recorder.events.clear();
    recorder.client.Address = sim.Address(1);
    recorder.client.Port = sim.Port(1);
    recorder.client.ReadValues();
    ASSERT_TRUE(Wait(recorder));
    EXPECT_EQ(Posted(recorder.events), (Strings{"start", "connect 2/2", "error 1000"}));
    EXPECT_EQ(Completes(recorder.events), (Strings{"complete 1000"}));
    EXPECT_EQ(recorder.error.message, "Invalid XML file");
    // The record from the first read is gone after the failed read.
    EXPECT_EQ(recorder.client.Device(), nullptr);
    EXPECT_EQ(recorder.client.State(), 1);
}

TEST_F(IoXml2Test, RefusedAndBlackholeGiveLibcurlCodeAndText)
{
    // Both limits shrink by the same divisor; the 15 s limit shared with other tests stays well
    // above the 3 s that the blackhole case needs.
    TSession::SetTimeDivisor(20); // the 60 s transfer limit becomes 3 s
    zlmtest::TestSimulator sim(Scenario(
        {Device("KESTRION", {{"fault", "refuse"}, {"port", 8080}}), Device("KESTRION", {{"fault", "blackhole"}})}));
    struct Case
    {
        int device;
        int code;
        std::string text;
    };
    // The refused port must report couldn't-connect with the device's address in the text, and the
    // silent device must report a time-out. Neither case gets an HTTP reply, so the status stays
    // 0.
    for (const Case& c :
         {Case{0, CURLE_COULDNT_CONNECT, sim.Address(0)}, Case{1, CURLE_OPERATION_TIMEDOUT, "timed out"}}) {
        // Each case builds its own recorder, so no event or error carries over between the cases.
        Recorder recorder(sim.Address(c.device), sim.Port(c.device));
        recorder.client.Open();
        recorder.client.ReadValues();
        ASSERT_TRUE(Wait(recorder));
        EXPECT_EQ(recorder.error.code, c.code);
        EXPECT_NE(recorder.error.message.find(c.text), std::string::npos) << recorder.error.message;
        EXPECT_EQ(recorder.client.LastHttpStatus, 0);
    }
}

TEST_F(IoXml2Test, HugeDocumentIsRefusedAsTooLarge)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "huge-document"}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    recorder.client.Open();
    recorder.client.ReadValues();
    ASSERT_TRUE(Wait(recorder));
    // 23 is libcurl's write error, the code the client reports when it refuses the body.
    EXPECT_EQ(Posted(recorder.events), (Strings{"open", "start", "connect 2/2", "error 23"}));
    EXPECT_EQ(recorder.error.message, "Device document too large");
    // Status 200 shows the reply headers arrived before the body was refused.
    EXPECT_EQ(recorder.client.LastHttpStatus, 200);
    EXPECT_EQ(recorder.client.Device(), nullptr);
}

TEST_F(IoXml2Test, TriesRunsOneTransferPerAttemptAndReportsTheLastFailure)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "refuse"}, {"port", 8080}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    // Three tries mean three transfers, each with its own start and complete, and no connect
    // because none of them connects. The single error comes only after the last try, with the last
    // try's code.
    recorder.client.Tries = 3;
    recorder.client.Open();
    recorder.client.ReadValues();
    ASSERT_TRUE(Wait(recorder));
    const std::string start = "start", fail = "complete " + std::to_string(CURLE_COULDNT_CONNECT);
    EXPECT_EQ(recorder.events, (Strings{"open", start, fail, start, fail, start, fail, "error 7"}));
    EXPECT_EQ(recorder.client.State(), 1);
}

TEST_F(IoXml2Test, NoTriesLimitRetriesUntilClosed)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "refuse"}, {"port", 8080}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    // Tries = 0 sets no limit: the client keeps retrying and stays in state 2 until it is closed,
    // so no error is ever raised.
    recorder.client.Tries = 0;
    recorder.client.Open();
    recorder.client.ReadValues();
    auto completes = [&] { return std::count(recorder.events.begin(), recorder.events.end(), "complete 7"); };
    // Five failed completes are enough to show the retries go on without a limit.
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return completes() >= 5; }));
    EXPECT_EQ(recorder.client.State(), 2);
    EXPECT_EQ(recorder.client.Close(), 0);
    // Gives the loop time to deliver the posted close, which must be the last event.
    zlmtest::RunLoopFor(50ms);
    EXPECT_EQ(recorder.events.back(), "close");
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "error 7"), 0);
}

TEST_F(IoXml2Test, WrongStateCallsAreRefused)
{
    Recorder recorder;
    // Out-of-order calls return -2 and queue nothing: ReadValues and Close before Open, a second
    // Open, and ReadSetup while a read is pending.
    EXPECT_EQ(recorder.client.ReadValues(), -2);
    EXPECT_EQ(recorder.client.Close(), -2);
    EXPECT_EQ(TIoXml2::QueuedRequests(), 0u);
    EXPECT_EQ(recorder.client.Open(), 0);
    EXPECT_EQ(recorder.client.Open(), -2);
    EXPECT_EQ(recorder.client.ReadValues(), 0);
    EXPECT_EQ(recorder.client.ReadSetup(), -2);
    // Closing with a read still queued succeeds, and only open and close are reported.
    EXPECT_EQ(recorder.client.Close(), 0);
    EXPECT_EQ(recorder.events, (Strings{"open", "close"}));
}

TEST_F(IoXml2Test, CloseWhileQueuedStartsNothing)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION")}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    recorder.client.Open();
    recorder.client.ReadValues();
    // Just after ReadValues, and before the loop has run, the read is still waiting in the queue.
    EXPECT_EQ(TIoXml2::QueuedRequests(), 1u);
    recorder.client.Close();
    zlmtest::RunLoopFor(100ms);
    EXPECT_EQ(TIoXml2::QueuedRequests(), 0u);
    EXPECT_EQ(recorder.events, (Strings{"open", "close"}));
    // The device never got the request, so a close while queued starts no transfer.
    EXPECT_EQ(sim.Gets(0, "/values.xml"), 0);
}

TEST_F(IoXml2Test, CloseMidBodyStopsTheTransferSilently)
{
    // About 1.5 kB in 16-byte pieces 50 ms apart: several seconds to send in full.
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "slow-drip"}, {"dripMs", 50}})}));
    Recorder recorder(sim.Address(0), sim.Port(0));
    recorder.client.Open();
    recorder.client.ReadValues();
    // The third event is connect, so the body has begun but is far from complete.
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return recorder.events.size() == 3; }));
    EXPECT_EQ(recorder.events.back(), "connect 2/2");
    recorder.client.Close();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(zlmtest::RunLoopUntil([] { return TSession::LiveSessions() == 0; }));
    // The 2 s bound is much shorter than the time to send the whole body, so the transfer must
    // have stopped at the next block.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s); // stopped at a block, not after the whole body
    zlmtest::RunLoopFor(50ms);
    EXPECT_EQ(recorder.events, (Strings{"open", "start", "connect 2/2", "close"}));
    // A close mid-read reports neither done nor error, and the client ends in state 0.
    EXPECT_EQ(recorder.client.State(), 0);
}

namespace {

// Replaces a client's complete handler, so the test can stop the loop at the point where the
// outcome has been posted but not yet delivered.
struct LoopBreaker
{
    bool completed = false;
    void OnComplete(TIoXml2::TCompleteEventArgs*)
    {
        // Ends the pass right after this callback, before the posted outcome can be delivered.
        completed = true;
        event_base_loopbreak(zlmtest::LoopBase());
    }
};

} // namespace

TEST_F(IoXml2Test, OutcomeInFlightIsDroppedForDestroyedOrClosedClient)
{
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION")}));
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        // Each round uses a new recorder, so the destroyed case cannot leak into the closed case.
        auto recorder = std::make_unique<Recorder>(sim.Address(0), sim.Port(0));
        LoopBreaker breaker;
        // Replaces the recorder's own complete handler, so no complete event is recorded in this
        // test.
        recorder->client.OnComplete =
            new EventHandler<LoopBreaker, TIoXml2::TCompleteEventArgs>(&breaker, &LoopBreaker::OnComplete);
        recorder->client.Open();
        recorder->client.ReadValues();
        ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return breaker.completed; }));
        // There must be a posted message still waiting; without one, the rest of the test would
        // prove nothing.
        ASSERT_GT(TMessageWindow::Pending(), 0u);
        if (destroy) {
            recorder.reset();
        } else {
            recorder->client.Close();
        }
        zlmtest::RunLoopFor(50ms);
        // After reset, recorder is null, so the event checks run only in the closed round.
        if (recorder) {
            EXPECT_EQ(recorder->events.back(), "close");
            EXPECT_EQ(recorder->client.State(), 0);
            EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "done 2"), 0);
        }
        // In both rounds the pending outcome must be dropped, not delivered.
        EXPECT_EQ(TMessageWindow::Pending(), 0u);
    }
}

TEST_F(IoXml2Test, TwentySixthRequestWaitsInOrder)
{
    // Each blackhole read ends on its shortened transfer limit, which frees a slot for a read that
    // is waiting.
    TSession::SetTimeDivisor(30); // blackhole reads end after 2 s instead of 60 s
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION", {{"fault", "blackhole"}})}));
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<Recorder*> order;
    // 30 reads start against a device that never answers, so the first 25 keep their transfers and
    // the last 5 have to wait.
    for (int i = 0; i < 30; ++i) {
        recorders.push_back(std::make_unique<Recorder>(sim.Address(0), sim.Port(0)));
        recorders.back()->startOrder = &order;
        recorders.back()->client.Open();
        recorders.back()->client.ReadValues();
    }
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return order.size() == 25; }));
    // A further 100 ms with no new start shows the other 5 reads are held, not just slow.
    zlmtest::RunLoopFor(100ms);
    EXPECT_EQ(order.size(), 25u);
    EXPECT_EQ(TIoXml2::HttpSessions(), 25);
    EXPECT_EQ(TIoXml2::QueuedRequests(), 5u);
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] {
        for (auto& r : recorders)
            if (!r->Finished())
                return false;
        return true;
    }));
    ASSERT_EQ(order.size(), 30u);
    // Every recorder must start in the order of its ReadValues call, so the queue is first in,
    // first out.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(order[i], recorders[i].get()) << i;
}

// A pump pass carries a read through several steps at once, but ends as soon as an iteration
// moves nothing, so a device that keeps silent never spins the GUI thread for the budget.
TEST_F(IoXml2Test, PumpPassRunsWhileWorkMovesAndStopsWhenItWaits)
{
    TSession::SetTimeDivisor(30);
    zlmtest::TestSimulator sim(Scenario({Device("KESTRION"), Device("KESTRION", {{"fault", "blackhole"}})}));
    event_base* base = zlmtest::LoopBase();

    Recorder healthy(sim.Address(0), sim.Port(0));
    healthy.client.Open();
    healthy.client.ReadValues();
    int mostIterations = 0;
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] {
        // RunPass returns how many iterations a pass made; the highest value over the whole read
        // is kept.
        mostIterations = std::max(mostIterations, TSdkActivity::RunPass(base, 2s));
        return healthy.Finished();
    }));
    EXPECT_EQ(healthy.events.back(), "done 2");
    // At least one pass must carry the healthy read through three or more iterations.
    EXPECT_GE(mostIterations, 3);

    Recorder silent(sim.Address(1), sim.Port(1));
    silent.client.Open();
    silent.client.ReadValues();
    // One HTTP session means the silent read has its transfer.
    ASSERT_TRUE(zlmtest::RunLoopUntil([] { return TIoXml2::HttpSessions() == 1; }));
    zlmtest::RunLoopFor(50ms); // connected, request sent: now only the device could move it
    ASSERT_TRUE(TSdkActivity::InFlight());
    // When only the device could move the read, a pass with a 1 s budget must stop after a few
    // iterations instead of spinning.
    EXPECT_LE(TSdkActivity::RunPass(base, 1s), 3);
    ASSERT_TRUE(Wait(silent));
    // The silent read still ends on the shortened transfer limit.
    EXPECT_EQ(silent.error.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(IoXml2Test, MemorySourceReadsADocumentWithoutNetwork)
{
    zlmtest::TestSimulator sim(Scenario({Device("ZLM_OSTREL")}));
    std::string document;
    {
        // Fetches the simulator's document once with a plain libcurl handle, outside TIoXml2, so
        // the exact same text can be given to ReadMemory.
        CURL* easy = curl_easy_init();
        const std::string url = "http://" + sim.Address(0) + ":" + std::to_string(sim.Port(0)) + "/values.xml";
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* b) {
                static_cast<std::string*>(b)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &document);
        ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
        curl_easy_cleanup(easy);
    }
    struct Case
    {
        std::string text;
        Strings events;
    };
    // The real document must give done; a root with an empty Agent element must give the
    // invalid-XML error 1000. Both still report open, start and connect.
    for (const Case& c : {Case{document, {"open", "start", "connect 2/2", "done 2"}},
                          Case{"<Root><Agent></Agent></Root>", {"open", "start", "connect 2/2", "error 1000"}}}) {
        // The address is never contacted, so any network activity would show up as a failure or a
        // hang.
        Recorder recorder("203.0.113.9", 80); // never contacted
        recorder.client.Open();
        EXPECT_EQ(recorder.client.ReadMemory(c.text), 0);
        ASSERT_TRUE(Wait(recorder));
        EXPECT_EQ(Posted(recorder.events), c.events);
        EXPECT_EQ(Completes(recorder.events).size(), 1u);
        // A read from memory has no HTTP reply, so the status stays 0.
        EXPECT_EQ(recorder.client.LastHttpStatus, 0);
    }
    // The only GET is the fetch made above; ReadMemory made none.
    EXPECT_EQ(sim.Gets(0, "/values.xml"), 1);
}
