// HTTP transfers on the shared multi handle: outcome reports, time-outs, self-destruction,
// the curl timer, and failures inside callbacks that must not escape the loop.

#include "Session2.h"
#include "TSdkActivity.h"
#include "TestHttpServer.h"
#include "TestListeners.h"
#include "TestLoop.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zlmtcp2::TSession;
using namespace std::chrono_literals;

namespace {

struct Outcome
{
    bool done = false;
    // An unlikely start value, so a missing report shows.
    int code = -12345;
    std::string text;
    std::string errorText;
    std::string body;
};

class ProbeSession : public TSession
{
public:
    // Builds the transfer at once from AUrl and ATimeout; the test then calls CurlMultiAdd, or
    // never starts it.
    ProbeSession(Outcome& AOutcome, const std::string& AUrl, int ATimeout = -1) : outcome(AOutcome)
    {
        addressText = AUrl;
        CurlCreate(AUrl, ATimeout);
    }

    size_t DataHandler(const char* AData, size_t ASize, size_t ACount) override
    {
        // Lets a test throw out of the data callback, to check the failure stays inside the
        // session.
        if (throwOnData)
            throw std::runtime_error("parser exploded");
        outcome.body.append(AData, ASize * ACount);
        // Returning the full byte count lets the transfer go on.
        return ASize * ACount;
    }

    void DoneHandler(const std::string& AText, int ACode) override
    {
        TSession::DoneHandler(AText, ACode);
        outcome.done = true;
        outcome.code = ACode;
        outcome.text = AText;
        outcome.errorText = errorText;
        // Throws only after the outcome is recorded, so the test can still see the report and
        // check that the loop outlives the throw.
        if (throwOnDone)
            throw std::runtime_error("handler failed");
    }

    bool throwOnData = false;
    bool throwOnDone = false;

private:
    Outcome& outcome;
};

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zlmtest::LoopBase();
        // /ok always answers "hello"; /hold registers a handler that never replies, so its request
        // stays open until a limit or a delete ends it.
        server.Reply("/ok", 200, "hello");
        server.Route("/hold", [](evhttp_request*) {}); // never answers
        server.Start();
    }

    void TearDown() override
    {
        TSession::SetTimeDivisor(1);
        // Each session the tests create with new must have deleted itself after it reported.
        EXPECT_EQ(TSession::LiveSessions(), 0);
    }

    static bool Wait(const Outcome& AOutcome, std::chrono::milliseconds ALimit = 10s)
    {
        return zlmtest::RunLoopUntil([&] { return AOutcome.done; }, ALimit);
    }

    zlmtest::TestHttpServer server;
};

} // namespace

TEST_F(SessionTest, TransferReportsOnceAndDestroysItselfLeavingNoTimer)
{
    Outcome outcome;
    // Captures standard output, so the test can check that a normal transfer prints nothing.
    testing::internal::CaptureStdout();
    (new ProbeSession(outcome, server.Url("/ok")))->CurlMultiAdd();
    // The activity counts as in flight as soon as the transfer is added, before the loop runs.
    EXPECT_TRUE(zlmapi::TSdkActivity::InFlight());
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // no trace unless verbose
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.body, "hello");
    EXPECT_EQ(outcome.text, server.Url("/ok"));
    EXPECT_EQ(TSession::LiveSessions(), 0);
    // Once the last transfer has ended, no curl timer may stay armed.
    EXPECT_FALSE(TSession::CurlTimerPending());
    EXPECT_FALSE(zlmapi::TSdkActivity::InFlight());
}

class SessionTimeoutTest : public SessionTest, public ::testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(SessionTimeoutTest, TimeoutArgumentGivesTransferLimit)
{
    // The pairs map a timeout argument to the transfer limit in seconds: -1 gives 60, 0 gives 0
    // and 30 gives 30. In all three cases the connect limit is 5.
    const auto [argument, expected] = GetParam();
    Outcome outcome;
    // Built on the stack and never added, so the test only reads the limits set by CurlCreate.
    ProbeSession session(outcome, server.Url("/ok"), argument);
    EXPECT_EQ(session.ConnectTimeout(), 5);
    EXPECT_EQ(session.TransferTimeout(), expected);
}

INSTANTIATE_TEST_SUITE_P(Shipped, SessionTimeoutTest,
                         ::testing::Values(std::make_pair(-1, 60), std::make_pair(0, 0), std::make_pair(30, 30)));

TEST_F(SessionTest, TransferLimitEndsAnUnansweredRequest)
{
    // The divisor of 10 turns the 30 s limit into 3 s, which ends the request to /hold.
    TSession::SetTimeDivisor(10); // 30 s becomes 3 s
    Outcome outcome;
    (new ProbeSession(outcome, server.Url("/hold"), 30))->CurlMultiAdd();
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(outcome.errorText.find("timed out"), std::string::npos) << outcome.errorText;
    EXPECT_FALSE(TSession::CurlTimerPending());
}

TEST_F(SessionTest, ConnectionRefusedGivesCurlCodeAndText)
{
    Outcome outcome;
    const std::string url = "http://127.0.0.1:" + std::to_string(zlmtest::ClosedPort()) + "/values.xml";
    (new ProbeSession(outcome, url))->CurlMultiAdd();
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(outcome.code, CURLE_COULDNT_CONNECT);
    EXPECT_NE(outcome.errorText.find("127.0.0.1"), std::string::npos) << outcome.errorText;
}

TEST_F(SessionTest, UnansweredConnectEndsAfterTheConnectTimeout)
{
    // The 5 s connect limit becomes 500 ms, which the elapsed-time check then expects.
    TSession::SetTimeDivisor(10);
    zlmtest::Blackhole blackhole;
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    (new ProbeSession(outcome, "http://127.0.0.1:" + std::to_string(blackhole.port) + "/"))->CurlMultiAdd();
    ASSERT_TRUE(Wait(outcome));
    EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // libcurl words it by where it notices the limit: in the connect step, with the address,
    // or in its transfer loop ("Connection timeout after 500 ms"), which slow builds reach.
    EXPECT_TRUE(outcome.errorText.find("127.0.0.1") != std::string::npos ||
                outcome.errorText.rfind("Connection timeout after ", 0) == 0)
        << outcome.errorText;
}

TEST_F(SessionTest, ExceptionsInCallbacksEndTheTransferAndTheLoopGoesOn)
{
    Outcome failing;
    auto* session = new ProbeSession(failing, server.Url("/ok"));
    session->throwOnData = true;
    session->CurlMultiAdd();
    ASSERT_TRUE(Wait(failing));
    // A throw from DataHandler ends the transfer with CallbackFailure and uses the exception's
    // message as errorText.
    EXPECT_EQ(failing.code, TSession::CallbackFailure);
    EXPECT_EQ(failing.errorText, "parser exploded");

    Outcome throwingReport;
    session = new ProbeSession(throwingReport, server.Url("/ok"));
    session->throwOnDone = true;
    session->CurlMultiAdd();
    ASSERT_TRUE(Wait(throwingReport));
    // The throw from DoneHandler comes after the outcome was recorded, so code 0 is still seen.
    EXPECT_EQ(throwingReport.code, 0);

    Outcome next;
    (new ProbeSession(next, server.Url("/ok")))->CurlMultiAdd();
    ASSERT_TRUE(Wait(next));
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.body, "hello");
}

TEST_F(SessionTest, DestroyingARunningSessionEndsItWithoutReport)
{
    Outcome outcome;
    auto* session = new ProbeSession(outcome, server.Url("/hold"));
    session->CurlMultiAdd();
    // Waits until the server has seen the request, so the delete hits a transfer that is running.
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] { return server.requests.load() > 0; }));
    // Deleting a running session ends it without calling DoneHandler and leaves no timer armed.
    delete session;
    zlmtest::RunLoopFor(50ms);
    EXPECT_FALSE(outcome.done);
    EXPECT_FALSE(TSession::CurlTimerPending());
}

TEST_F(SessionTest, ManyParallelTransfersAllReport)
{
    // 40 transfers run at once on the shared handle, and each must report its own body.
    std::vector<Outcome> outcomes(40);
    for (auto& outcome : outcomes)
        (new ProbeSession(outcome, server.Url("/ok")))->CurlMultiAdd();
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] {
        for (auto& outcome : outcomes)
            if (!outcome.done)
                return false;
        return true;
    }));
    for (auto& outcome : outcomes) {
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.body, "hello");
    }
}

// Handles of ended transfers are used again: nothing a transfer set may reach the next one.
TEST_F(SessionTest, NextTransferCarriesNothingOfTheLastOne)
{
    server.Route("/echo", [](evhttp_request* ARequest) {
        // Replies with the method and the X-Probe header, or "-" when the header is missing, so
        // the body shows what the last request carried.
        const char* probe = evhttp_find_header(evhttp_request_get_input_headers(ARequest), "X-Probe");
        const std::string text = std::string(evhttp_request_get_command(ARequest) == EVHTTP_REQ_POST ? "POST" : "GET") +
                                 " " + (probe ? probe : "-");
        evbuffer* out = evbuffer_new();
        evbuffer_add(out, text.data(), text.size());
        evhttp_send_reply(ARequest, 200, "OK", out);
        evbuffer_free(out);
    });

    class PostSession : public ProbeSession
    {
    public:
        PostSession(Outcome& AOutcome, const std::string& AUrl) : ProbeSession(AOutcome, AUrl)
        {
            // libcurl does not copy the list passed with CURLOPT_HTTPHEADER, so the list must stay
            // alive for the whole transfer and is freed only in the destructor.
            headers = curl_slist_append(nullptr, "X-Probe: set");
            curl_easy_setopt(EasyHandle(), CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(EasyHandle(), CURLOPT_POSTFIELDS, "a=1");
        }
        ~PostSession() override { curl_slist_free_all(headers); }

    private:
        curl_slist* headers = nullptr;
    };

    // Each round sends a POST with a header and then a plain request. The plain request must come
    // back as "GET -", which shows neither the method nor the header carried over through a reused
    // handle.
    for (int round = 0; round < 3; ++round) {
        Outcome posted;
        (new PostSession(posted, server.Url("/echo")))->CurlMultiAdd();
        ASSERT_TRUE(Wait(posted));
        EXPECT_EQ(posted.body, "POST set");

        Outcome plain;
        (new ProbeSession(plain, server.Url("/echo")))->CurlMultiAdd();
        ASSERT_TRUE(Wait(plain));
        EXPECT_EQ(plain.code, 0);
        EXPECT_EQ(plain.body, "GET -") << "round " << round;
    }
}
