// The session layer before and after its one-time set-up. Runs in its own process so
// that nothing has initialised the layer yet.

#include "Session2.h"
#include "TIoXml2.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <stdexcept>

using zlmtcp2::TSession;

// Building a client before the layer's one-time set-up must throw std::runtime_error. The whole
// message is compared with EXPECT_STREQ, so any change to its wording fails here.
TEST(ClientLayer, ClientBeforeInitThrows)
{
    try {
        zlmapi::TIoXml2 client(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "..\\..\\..\\..\\sdk2\\lib\\IoXml2:127 error: zlmapi::TIoXml2::TIoXml2(), class is "
                               "not initialized");
    }
}

TEST(SessionLayer, CurlCreateBeforeInitThrowsAndInitIsDoneOnce)
{
    TSession session;
    try {
        session.CurlCreate("http://127.0.0.1/", -1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "..\\..\\..\\..\\sdk2\\lib\\Session2:339: error: "
                               "TCurlSession::zlmtcp2::TSession::CurlCreate()");
    }
    // A CurlCreate that threw leaves the session without an easy handle.
    EXPECT_EQ(session.EasyHandle(), nullptr);

    event_base* base = event_base_new();
    TSession::Init(base, nullptr);
    CURLM* multi = TSession::MultiHandle();
    ASSERT_NE(multi, nullptr);
    event_base* other = event_base_new();
    // A second Init with another base is ignored: the multi handle and the event base stay those
    // of the first call.
    TSession::Init(other, nullptr);
    EXPECT_EQ(TSession::MultiHandle(), multi);
    EXPECT_EQ(TSession::EventBase(), base);
    event_base_free(other);
}
