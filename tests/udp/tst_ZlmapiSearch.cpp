// The device library through its C calls: searches and setup sends against the simulator's UDP
// answer on loopback.

#include "TOneFreeDescriptor.h"
#include "TTestResponder.h"
#include "zlmapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zlmtest::TTestResponder;

namespace {

// What the library notified, per context.
struct Notice
{
    // kind tells which of the four table callbacks produced the notice. entries is filled only for
    // SearchDone, and error only for the two error kinds.
    enum Kind { SearchDone, SetupDone, SearchError, SetupError } kind;
    void* context = nullptr;
    std::vector<ZlmDeviceEntry*> entries; // read inside the notification, as the SDK does
    ZlmErrorRecord error{};
};

// Shared by the callbacks and WaitNotice. The callbacks may run on another thread, so every access
// to g_notices holds g_mutex.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Notice> g_notices;

// Appends under the lock and wakes every waiter; each waiter rechecks its predicate for its own
// context.
void record(Notice ANotice)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_notices.push_back(std::move(ANotice));
    g_changed.notify_all();
}

void onSearchDone(void* AContext)
{
    Notice notice{Notice::SearchDone, AContext, {}, {}};
    const int count = zlmFoundCount();
    ZlmDeviceEntry* entry = nullptr;
    while (zlmNextEntry(&entry) == 0)
        notice.entries.push_back(entry);
    EXPECT_EQ(count, static_cast<int>(notice.entries.size()));
    record(std::move(notice));
}

void onSetupDone(void* AContext)
{
    record({Notice::SetupDone, AContext, {}, {}});
}

void onSearchError(void* AContext, const ZlmErrorRecord* AError)
{
    // The record is copied by value, so its fields stay readable after the callback returns.
    record({Notice::SearchError, AContext, {}, *AError});
}

void onSetupError(void* AContext, const ZlmErrorRecord* AError)
{
    record({Notice::SetupError, AContext, {}, *AError});
}

class ZlmapiSearch : public ::testing::Test
{
protected:
    // Startup and the notify table are set once for the whole suite; each test only resets the
    // configuration and the notice list.
    static void SetUpTestSuite()
    {
        zlmStartup();
        ZlmNotifyTable table{onSearchDone, onSetupDone, onSearchError, onSetupError};
        zlmSetNotifyTable(&table);
    }

    void SetUp() override
    {
        unsetenv("ZLM_SEARCH_TARGETS");
        zlmConfigure("127.0.0.1", 9999, "Zlm-Zevuroda");
        zlmSetSearchWindow(400);
        zlmSetSetupTimeout(600);
        std::lock_guard<std::mutex> guard(g_mutex);
        g_notices.clear();
    }

    void TearDown() override
    {
        // Forgetting both contexts keeps notices from searches a test left running out of later
        // tests.
        zlmSetSearchTargets(nullptr);
        zlmForget(&context);
        zlmForget(&other);
    }

    // The next notice for the context, or nothing after the limit.
    std::optional<Notice> WaitNotice(void* AContext, std::chrono::milliseconds ALimit = 5s)
    {
        // Takes and removes the oldest notice for AContext and leaves other contexts' notices
        // queued. On time-out, found stays empty.
        std::unique_lock<std::mutex> lock(g_mutex);
        std::optional<Notice> found;
        g_changed.wait_for(lock, ALimit, [&] {
            for (auto it = g_notices.begin(); it != g_notices.end(); ++it) {
                if (it->context == AContext) {
                    found = *it;
                    g_notices.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<ZlmDeviceEntry*> SearchAll(const std::string& ATargets)
    {
        EXPECT_EQ(zlmSetSearchTargets(ATargets.c_str()), 0);
        EXPECT_EQ(zlmSearch(1, &context), 0);
        auto notice = WaitNotice(&context);
        if (!notice || notice->kind != Notice::SearchDone) {
            ADD_FAILURE() << "search did not finish";
            return {};
        }
        return notice->entries;
    }

    // Only their addresses are used, as the context keys the library notifies with.
    int context = 0;
    int other = 0;
};

TEST_F(ZlmapiSearch, FindsEveryAnsweringDeviceWithItsEntry)
{
    TTestResponder responder(3);
    const auto entries = SearchAll(responder.Target());
    const auto devices = responder.Devices();
    ASSERT_EQ(entries.size(), devices.size());
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(std::memcmp(entries[i], &devices[i].entry, sizeof(ZlmDeviceEntry)), 0) << i;
}

// Asked twice (by address and by name), each device is still listed once.
TEST_F(ZlmapiSearch, DeviceReachedTwiceIsListedOnce)
{
    TTestResponder responder(2);
    const auto port = std::to_string(responder.Port());
    // A comma-separated list that names the same responder twice. Duplicates are removed, so the
    // count stays 2.
    EXPECT_EQ(SearchAll("127.0.0.1:" + port + ",localhost:" + port).size(), 2u);
}

TEST_F(ZlmapiSearch, SilentNetworkEndsWithNoDevice)
{
    TTestResponder responder(4);
    EXPECT_EQ(SearchAll(responder.Target()).size(), 4u);
    responder.Stop();
    EXPECT_EQ(SearchAll(responder.Target()).size(), 0u);
    // zlmFoundCount also reports 0 after the empty search, outside any notification.
    EXPECT_EQ(zlmFoundCount(), 0);
}

TEST_F(ZlmapiSearch, EnvironmentTargetsReplaceTheConfiguredOnes)
{
    TTestResponder responder(1);
    // The environment list wins over the Configure target, which points at port 1; finding one
    // device proves the replacement.
    setenv("ZLM_SEARCH_TARGETS", responder.Target().c_str(), 1);
    zlmConfigure("127.0.0.1", 1, "Zlm-Zevuroda"); // nobody answers there
    ASSERT_EQ(zlmSearch(1, &context), 0);
    auto notice = WaitNotice(&context);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->entries.size(), 1u);

    // The unicast target of Configure alone, when nothing replaces it (no broadcast interface here
    // but loopback, which cannot broadcast).
    unsetenv("ZLM_SEARCH_TARGETS");
    zlmConfigure("127.0.0.1", responder.Port(), "Zlm-Zevuroda");
    ASSERT_EQ(zlmSearch(1, &context), 0);
    notice = WaitNotice(&context);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->entries.size(), 1u);
}

struct Refusal
{
    // what names the case in the test output, prepare puts the library into the refusing state,
    // and code is the expected error code.
    const char* what;
    std::function<void(int* AContext)> prepare;
    int code;
    friend void PrintTo(const Refusal& ACase, std::ostream* AOut) { *AOut << ACase.what; }
};

class ZlmapiRefusal : public ZlmapiSearch, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(ZlmapiRefusal, IsReportedAtOnceWithItsRecord)
{
    TTestResponder responder(1);
    zlmSetSearchTargets(responder.Target().c_str());
    // Runs before the checked zlmSearch. In the busy case it starts a search on the same context,
    // so the second one is refused.
    GetParam().prepare(&context);
    // A refusal returns -1 at once with no notification; the reason is read from zlmGetLastError.
    EXPECT_EQ(zlmSearch(1, &context), -1);
    ZlmErrorRecord error{};
    ASSERT_EQ(zlmGetLastError(&error), 0);
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_STRNE(error.message, "");
    // Some cases set the environment list. It is cleared here, and SetUp clears it again if an
    // assertion returned early.
    unsetenv("ZLM_SEARCH_TARGETS");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZlmapiRefusal,
                         ::testing::Values(Refusal{"busy", [](int* c) { ASSERT_EQ(zlmSearch(1, c), 0); },
                                                   ZLM_ERROR_BUSY},
                                           Refusal{"malformed_environment_list",
                                                   [](int*) {
                                                       // Clearing the explicit list lets the malformed
                                                       // environment list take effect.
                                                       zlmSetSearchTargets(nullptr);
                                                       setenv("ZLM_SEARCH_TARGETS", "127.0.0.1:notaport", 1);
                                                   },
                                                   ZLM_ERROR_BAD_TARGETS},
                                           Refusal{"no_target",
                                                   [](int*) {
                                                       zlmSetSearchTargets(nullptr);
                                                       // An empty host with no list leaves the search
                                                       // without a target.
                                                       zlmConfigure("", 9999, "Zlm-Zevuroda");
                                                   },
                                                   ZLM_ERROR_NO_TARGETS}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ZlmapiSearch, MalformedTargetListIsNotTaken)
{
    // Port 70000 is past 65535, so that list is rejected with -1; port 7000 is accepted.
    EXPECT_EQ(zlmSetSearchTargets("127.0.0.1:70000"), -1);
    EXPECT_EQ(zlmSetSearchTargets("127.0.0.1:7000"), 0);
}

// Without a socket the search still starts, then ends in the error notification.
TEST_F(ZlmapiSearch, MissingSocketArrivesAsSearchError)
{
    zlmSetSearchTargets("127.0.0.1:9");
    zlmtest::TOneFreeDescriptor limit;
    ASSERT_TRUE(limit.ready);
    // The search starts and returns 0 even though no socket can be opened. The failure comes as a
    // SearchError notice carrying EMFILE.
    const int started = zlmSearch(1, &context);
    auto notice = WaitNotice(&context);
    // Released before the assertions so the later steps have descriptors again.
    limit.Release();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, Notice::SearchError);
    EXPECT_EQ(notice->error.code, ZLM_ERROR_SOCKET);
    EXPECT_EQ(notice->error.systemError, EMFILE);
    EXPECT_STREQ(notice->error.message, "Cannot open a UDP socket");
}

TEST_F(ZlmapiSearch, ForgottenContextGetsNoNotification)
{
    TTestResponder responder(1);
    zlmSetSearchTargets(responder.Target().c_str());
    ASSERT_EQ(zlmSearch(1, &context), 0);
    // Forgetting the context right after the start suppresses its notice. The 800 ms wait is twice
    // the 400 ms window.
    zlmForget(&context);
    EXPECT_FALSE(WaitNotice(&context, 800ms));
    // The context may search again afterwards.
    ASSERT_EQ(zlmSearch(1, &context), 0);
    EXPECT_TRUE(WaitNotice(&context));
}

// Entries of one context stay valid while another context searches.
TEST_F(ZlmapiSearch, ContextsKeepTheirOwnEntries)
{
    TTestResponder responder(2);
    const auto mine = SearchAll(responder.Target());
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(zlmSearch(1, &other), 0);
    auto theirs = WaitNotice(&other);
    ASSERT_TRUE(theirs);
    // mine was read before the other context searched and is still readable, and the two contexts
    // received distinct entries.
    EXPECT_STREQ(mine[1]->name, "Device-0001");
    EXPECT_NE(mine[0], theirs->entries[0]);
}

TEST_F(ZlmapiSearch, SetupSendCarriesTheChangedEntryAndOptions)
{
    TTestResponder responder(2);
    auto entries = SearchAll(responder.Target());
    ASSERT_EQ(entries.size(), 2u);
    // The entry belongs to the library and is changed in place; the next setup send carries the
    // change.
    std::strcpy(entries[1]->name, "Renamed");
    entries[1]->flag2 = 0;
    // Four options for the next send. The responder's records show -4 in options[3] of the first
    // setup and 0 in the second.
    zlmSetOptions(1, 2, 3, -4);
    ASSERT_EQ(zlmSendSetup(entries[1], 1, &context), 0);
    auto notice = WaitNotice(&context);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, Notice::SetupDone);

    // The options go with one send only.
    ASSERT_EQ(zlmSendSetup(entries[1], 1, &context), 0);
    ASSERT_TRUE(WaitNotice(&context));

    const auto setups = responder.Setups();
    ASSERT_EQ(setups.size(), 2u);
    // The first setup carries the token that the responder gave device 1.
    EXPECT_EQ(setups[0].token, responder.Devices()[1].token);
    EXPECT_STREQ(setups[0].entry.name, "Renamed");
    EXPECT_EQ(setups[0].entry.flag2, 0);
    EXPECT_EQ(setups[0].options[3], -4);
    EXPECT_EQ(setups[1].options[0], 0);
}

TEST_F(ZlmapiSearch, SetupFailuresArriveAsSetupErrors)
{
    TTestResponder responder(1);
    auto entries = SearchAll(responder.Target());
    ASSERT_EQ(entries.size(), 1u);

    responder.Refuse(5, "Locked by the operator");
    ASSERT_EQ(zlmSendSetup(entries[0], 1, &context), 0);
    auto notice = WaitNotice(&context);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, Notice::SetupError);
    EXPECT_EQ(notice->error.code, ZLM_ERROR_REFUSED);
    EXPECT_STREQ(notice->error.message, "Locked by the operator");

    responder.Stop();
    ASSERT_EQ(zlmSendSetup(entries[0], 1, &context), 0);
    notice = WaitNotice(&context);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, Notice::SetupError);
    // A stopped responder sends no answer within the 600 ms time-out, which is reported as
    // NO_ANSWER.
    EXPECT_EQ(notice->error.code, ZLM_ERROR_NO_ANSWER);
    EXPECT_STREQ(notice->error.message, "No answer from the device");

    // A zeroed entry that no search returned is refused at once with -1 and UNKNOWN_ENTRY.
    ZlmDeviceEntry stranger{};
    EXPECT_EQ(zlmSendSetup(&stranger, 1, &context), -1);
    ZlmErrorRecord error{};
    zlmGetLastError(&error);
    EXPECT_EQ(error.code, ZLM_ERROR_UNKNOWN_ENTRY);
}

// The shipped timing: a 3 s collection window and a 3 s setup time-out.
TEST(ZlmapiDefaults, WindowAndTimeoutAsShipped)
{
    // A plain TEST outside the fixture, so zlmStartup is called here; SetUpTestSuite does not run
    // for it.
    zlmStartup();
    zlmSetSearchWindow(0);
    // Two calls with 0 are made and only the second result is checked: 3000 ms. The setup time-out
    // below is read the same way.
    EXPECT_EQ(zlmSetSearchWindow(0), 3000);
    zlmSetSetupTimeout(0);
    EXPECT_EQ(zlmSetSetupTimeout(0), 3000);
    EXPECT_EQ(ZLM_DEFAULT_SEARCH_PORT, 9999);
}

} // namespace
