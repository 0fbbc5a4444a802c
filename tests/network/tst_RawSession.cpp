// The raw TCP path: connect outcomes, inactivity time-out, Close/Finish, peer close.

#include "Session2.h"
#include "TestListeners.h"
#include "TestLoop.h"

#include <event2/dns.h>
#include <gtest/gtest.h>

#include <cerrno>

using zlmtcp2::TSession;
using namespace std::chrono_literals;

namespace {

struct Outcome
{
    // Set only by RawConnectHandler, so a failed connect leaves it false.
    bool done = false;
    bool connected = false;
    // An unlikely start value, so a missing report is not mistaken for a real code.
    int code = -12345;
    std::string text;
    std::string errorText;
    std::string data;
};

class RawProbe : public TSession
{
public:
    // addressText is the text DoneHandler receives, which lets tests check that the report names
    // the session.
    explicit RawProbe(Outcome& AOutcome) : outcome(AOutcome) { addressText = "raw-probe"; }

    // Collects every byte that arrives, so tests can compare the whole stream.
    size_t DataHandler(const char* AData, size_t ASize, size_t ACount) override
    {
        outcome.data.append(AData, ASize * ACount);
        return ACount;
    }

    void RawConnectHandler(const std::string& AAddress) override
    {
        // Lets the base class handle the connect first, then records it.
        TSession::RawConnectHandler(AAddress);
        outcome.connected = true;
    }

    void DoneHandler(const std::string& AText, int ACode) override
    {
        // The base handler runs first, so errorText holds its final value when it is copied. The
        // EXPECT fails if a session reports more than once.
        TSession::DoneHandler(AText, ACode);
        EXPECT_FALSE(outcome.done) << "second report";
        outcome.done = true;
        outcome.code = ACode;
        outcome.text = AText;
        outcome.errorText = errorText;
    }

private:
    Outcome& outcome;
};

// A listener that accepts one connection and keeps it.
class Peer
{
public:
    Peer()
    {
        // BoundSocket fills in port, which the probe then connects to.
        listenFd = zlmtest::BoundSocket(port);
        listen(listenFd, 4);
    }
    ~Peer()
    {
        if (connection >= 0)
            close(connection);
        close(listenFd);
    }
    int Accept()
    {
        // Connected calls this only after the probe has connected, so a connection is already
        // waiting.
        connection = accept(listenFd, nullptr, nullptr);
        return connection;
    }

    int port = 0;
    int listenFd = -1;
    int connection = -1;
};

class RawSessionTest : public ::testing::Test
{
protected:
    void SetUp() override { zlmtest::LoopBase(); }
    // The tests create probes with new and never delete them; every one must have deleted itself
    // after it reported.
    void TearDown() override
    {
        TSession::SetTimeDivisor(1);
        EXPECT_EQ(TSession::LiveSessions(), 0);
    }

    static bool Wait(const Outcome& AOutcome, std::chrono::milliseconds ALimit = 10s)
    {
        // Runs the loop until DoneHandler has run, for at most ALimit.
        return zlmtest::RunLoopUntil([&] { return AOutcome.done; }, ALimit);
    }

    // Connects a probe to APeer and waits until both ends stand.
    RawProbe* Connected(Outcome& AOutcome, Peer& APeer, int AIoTimeout)
    {
        // Returns a heap probe that deletes itself once it reports. EXPECT, not ASSERT, is used
        // because ASSERT cannot be used in a method that returns a value.
        auto* probe = new RawProbe(AOutcome);
        probe->Connect("127.0.0.1", APeer.port, AIoTimeout);
        EXPECT_TRUE(zlmtest::RunLoopUntil([&] { return AOutcome.connected; }));
        EXPECT_GE(APeer.Accept(), 0);
        return probe;
    }
};

} // namespace

TEST_F(RawSessionTest, ClosedPortGivesNegativeErrnoAndCleanText)
{
    Outcome outcome;
    (new RawProbe(outcome))->Connect("127.0.0.1", zlmtest::ClosedPort(), 0);
    ASSERT_TRUE(Wait(outcome));
    // A refused connect reports the errno as a negative code, and the probe's addressText as its
    // text.
    EXPECT_EQ(outcome.code, -ECONNREFUSED);
    EXPECT_EQ(outcome.errorText, "Connection refused");
    EXPECT_EQ(outcome.text, "raw-probe");
    EXPECT_FALSE(outcome.connected);
}

TEST_F(RawSessionTest, UnansweredHandshakeGivesMinus28AfterFiveSeconds)
{
    zlmtest::Blackhole blackhole;
    Outcome outcome;
    (new RawProbe(outcome))->Connect("127.0.0.1", blackhole.port, 0);
    // The argument 0 still leaves a 5 s handshake limit; the 15 s wait leaves room above it.
    ASSERT_TRUE(Wait(outcome, 15s));
    EXPECT_EQ(outcome.code, -28);
    EXPECT_EQ(outcome.errorText, "Connection timed out after 5000 milliseconds");
}

TEST_F(RawSessionTest, DataReachesDataHandlerAndPeerCloseEndsWithCode1)
{
    Peer peer;
    Outcome outcome;
    RawProbe* probe = Connected(outcome, peer, -1);
    // -1 is kept as given.
    EXPECT_EQ(probe->IoTimeout(), -1);
    ASSERT_EQ(write(peer.connection, "ping", 4), 4);
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return outcome.data == "ping"; }));
    // Send returns the number of bytes written: 4 for "pong".
    EXPECT_EQ(probe->Send(std::string("pong")), 4);
    char reply[8] = {};
    ASSERT_EQ(read(peer.connection, reply, sizeof reply), 4);
    EXPECT_STREQ(reply, "pong");

    // Setting connection to -1 stops Peer's destructor from closing the descriptor a second time.
    close(peer.connection);
    peer.connection = -1;
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.errorText, "Connection closed by remote host");
}

TEST_F(RawSessionTest, CloseAndFinishReportOnTheNextLoopPass)
{
    struct Case
    {
        bool useClose;
        int code;
        const char* text;
    };
    // Close reports the code and text it was given; Finish reports 0 with "Connection closed".
    for (const Case& c : {Case{true, 7, "stopped by user"}, Case{false, 0, "Connection closed"}}) {
        SCOPED_TRACE(c.text);
        Peer peer;
        Outcome outcome;
        RawProbe* probe = Connected(outcome, peer, -1);
        if (c.useClose)
            probe->Close(c.code, c.text);
        else
            probe->Finish();
        // Neither Close nor Finish reports from inside the call: the report comes in the next pass
        // of the loop, here a single non-blocking pass.
        EXPECT_FALSE(outcome.done); // not from inside the call
        event_base_loop(zlmtest::LoopBase(), EVLOOP_NONBLOCK);
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.errorText, c.text);
    }
}

TEST_F(RawSessionTest, CloseBeforeConnectedDoesNothing)
{
    Outcome outcome;
    // A probe that never connected is built on the stack, because nothing will delete it after a
    // report.
    RawProbe probe(outcome);
    probe.Close(7, "ignored");
    probe.Finish();
    zlmtest::RunLoopFor(10ms);
    EXPECT_FALSE(outcome.done);
    // Send on a probe that is not connected returns -1.
    EXPECT_EQ(probe.Send("x", 1), -1);
}

TEST_F(RawSessionTest, RawStartZeroUsesFiveSecondInactivityLimit)
{
    TSession::SetTimeDivisor(10);
    Peer peer;
    Outcome outcome;
    RawProbe* probe = Connected(outcome, peer, 0);
    // An argument of 0 becomes a 5 s inactivity limit; divided by 10, that is 500 ms of real time.
    EXPECT_EQ(probe->IoTimeout(), 5);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Wait(outcome));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(outcome.code, -1);
    // The text states the limit before the divisor, 5000 ms, even though the wait took about 500
    // ms.
    EXPECT_EQ(outcome.errorText, "Connection timed out after 5000 milliseconds");
}

TEST_F(RawSessionTest, InactivityLimitRestartsWithEachArrival)
{
    // The limit is divided by 10: 2 s becomes 200 ms.
    TSession::SetTimeDivisor(10); // 2 s becomes 200 ms
    Peer peer;
    Outcome outcome;
    Connected(outcome, peer, 2);
    // Four writes 120 ms apart take about 480 ms in all, more than twice the 200 ms limit. The
    // session survives only if each arrival restarts the limit.
    for (int i = 0; i < 4; ++i) {
        zlmtest::RunLoopFor(120ms);
        ASSERT_FALSE(outcome.done) << i;
        ASSERT_EQ(write(peer.connection, "x", 1), 1);
    }
    // After the last write nothing else arrives, so the limit runs out and ends the session with
    // code -1.
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(outcome.code, -1);
    EXPECT_EQ(outcome.data, "xxxx");
    EXPECT_EQ(outcome.errorText, "Connection timed out after 2000 milliseconds");
}

TEST_F(RawSessionTest, ResolverPathConnectsNumericHostsAndReportsFailedLookups)
{
    // A resolver whose name server (on loopback) is not there: numeric hosts still resolve,
    // names fail on both attempts.
    evdns_base* resolver = evdns_base_new(zlmtest::LoopBase(), 0);
    // No name server listens on loopback port 53, and the short timeout and single attempt make a
    // lookup fail within a fraction of a second.
    evdns_base_nameserver_ip_add(resolver, "127.0.0.1:53");
    evdns_base_set_option(resolver, "timeout:", "0.2");
    evdns_base_set_option(resolver, "attempts:", "1");
    // Later connects go through this resolver; ResolverBase must return it.
    TSession::Init(zlmtest::LoopBase(), resolver);
    EXPECT_EQ(TSession::ResolverBase(), resolver);

    Peer peer;
    Outcome connected;
    auto* probe = new RawProbe(connected);
    // A numeric host resolves without asking the missing name server, so this connect succeeds.
    probe->Connect("127.0.0.1", peer.port, -1);
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return connected.connected; }));
    probe->Finish();
    ASSERT_TRUE(Wait(connected));
    EXPECT_EQ(connected.code, 0);

    Outcome failed;
    (new RawProbe(failed))->Connect("device.invalid", 80, -1);
    ASSERT_TRUE(Wait(failed));
    // A failed lookup reports -3 with a text that is not empty.
    EXPECT_EQ(failed.code, -3);
    EXPECT_FALSE(failed.errorText.empty());

    // The session's resolver is cleared before it is freed, so the next tests do not use a freed
    // resolver.
    TSession::Init(zlmtest::LoopBase(), nullptr);
    evdns_base_free(resolver, 1);
}
