// Event slots and the message window: ownership of handlers, delivery order and thread,
// dropped messages, and the activity count that lets an idle pump sleep.

#include "EventHandler.h"
#include "TEventSlot.h"
#include "TMessageWindow.h"
#include "TSdkActivity.h"
#include "TSdkErrorEventArgs.h"
#include "TSdkSimpleEventArgs.h"
#include "TestLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace zlmapi;
using namespace std::chrono_literals;

namespace {

struct Subscriber
{
    std::vector<std::string> calls;
    // A null sender is recorded differently, so a test can tell whether the slot passed the sender
    // through.
    void OnSimple(TSdkSimpleEventArgs* AArgs) { calls.push_back(AArgs->sender ? "simple" : "simple/null"); }
    void OnError(TSdkErrorEventArgs* AArgs)
    {
        calls.push_back("error " + std::to_string(AArgs->code) + " " + AArgs->message);
    }
};

// Reset at the start of the slot test and incremented by every CountedHandler destructor.
int handlersDestroyed = 0;

// Counts destructions so the test can see exactly when a slot deletes the handler it holds.
template<class Args>
struct CountedHandler : EventHandler<Subscriber, Args>
{
    using EventHandler<Subscriber, Args>::EventHandler;
    ~CountedHandler() override { ++handlersDestroyed; }
};

struct Raiser : TSdkObject
{
    Raiser() : TSdkObject(nullptr) {}
    TEventSlot<TSdkSimpleEventArgs> OnStart;
    TEventSlot<TSdkErrorEventArgs> OnError;
};

} // namespace

TEST(EventSlot, ReplacingDeletesOldHandlerAndDestructionDeletesEachOnce)
{
    handlersDestroyed = 0;
    Subscriber subscriber;
    {
        Raiser raiser;
        raiser.OnStart = new CountedHandler<TSdkSimpleEventArgs>(&subscriber, &Subscriber::OnSimple);
        raiser.OnStart = new CountedHandler<TSdkSimpleEventArgs>(&subscriber, &Subscriber::OnSimple);
        // Assigning a second handler deleted the first, so one destruction so far.
        EXPECT_EQ(handlersDestroyed, 1);
        raiser.OnError = new CountedHandler<TSdkErrorEventArgs>(&subscriber, &Subscriber::OnError);

        TSdkSimpleEventArgs simple;
        simple.sender = &raiser;
        raiser.OnStart.Raise(simple);
        TSdkErrorEventArgs error;
        error.sender = &raiser;
        error.code = 1000;
        error.message = "Invalid XML file";
        raiser.OnError.Raise(error);
        // Raising an event deletes nothing.
        EXPECT_EQ(handlersDestroyed, 1);
    }
    // Leaving the scope destroys the raiser, which deletes its two current handlers: 1 replaced
    // plus 2 held makes 3.
    EXPECT_EQ(handlersDestroyed, 3);
    EXPECT_EQ(subscriber.calls, (std::vector<std::string>{"simple", "error 1000 Invalid XML file"}));
}

TEST(EventSlot, RaisingAnEmptySlotDoesNothing)
{
    Raiser raiser;
    TSdkSimpleEventArgs args;
    raiser.OnStart.Raise(args);
    // An empty slot tests false in a boolean context.
    EXPECT_FALSE(raiser.OnStart);
}

namespace {

struct Received
{
    unsigned message;
    void* wParam;
    intptr_t lParam;
    std::thread::id thread;
};

// These globals are shared by the free callbacks below and cleared in SetUp before each test.
std::vector<Received> received;
std::vector<intptr_t> discarded;

void Procedure(TMessageWindow&, unsigned AMessage, void* AWParam, intptr_t ALParam)
{
    received.push_back({AMessage, AWParam, ALParam, std::this_thread::get_id()});
}

// Receives the lParam of each message that is not delivered, in the order it is dropped.
void Discard(unsigned, intptr_t ALParam)
{
    discarded.push_back(ALParam);
}

class MessageWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zlmtest::LoopBase();
        received.clear();
        discarded.clear();
    }

    bool Drain()
    {
        // Pending is static, so this waits until no message is queued anywhere, for at most 5 s.
        return zlmtest::RunLoopUntil([] { return TMessageWindow::Pending() == 0; }, 5s);
    }

    // Their addresses serve as wParam objects.
    int a = 0, b = 0;
};

} // namespace

TEST_F(MessageWindowTest, DeliversOnCreatingThreadInPostingOrder)
{
    // Three threads post 1024, 1025 and 1026, and this thread posts 1027, each with lParam 0 to
    // 199.
    TMessageWindow window(1024, 1029, &Procedure, &Discard);
    constexpr int perThread = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&window, t] {
            for (int i = 0; i < perThread; ++i)
                window.Post(1024 + t, reinterpret_cast<void*>(1), i);
        });
    for (int i = 0; i < perThread; ++i)
        window.Post(1027, reinterpret_cast<void*>(1), i);
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(Drain());

    ASSERT_EQ(received.size(), 4u * perThread);
    // Subtracting 1024 maps each message number to a counter from 0 to 3, which must run from 0
    // upward for that poster.
    std::vector<intptr_t> next(4, 0);
    for (const Received& r : received) {
        // Every message is delivered on the thread that runs the loop, whichever thread posted it.
        EXPECT_EQ(r.thread, std::this_thread::get_id());
        // Each poster's messages arrive in the order it posted them.
        EXPECT_EQ(r.lParam, next[r.message - 1024]++);
    }
}

TEST_F(MessageWindowTest, NullWParamAndForeignNumbersAreNotDelivered)
{
    // In this trace 11 has a null wParam, 12 is above the range 1024 to 1027 and 13 is below it.
    // Only 14 is delivered.
    TMessageWindow window(1024, 1027, &Procedure, &Discard);
    window.Post(1024, nullptr, 11);
    window.Post(1028, &a, 12);
    window.Post(1023, &a, 13);
    window.Post(1025, &a, 14);
    ASSERT_TRUE(Drain());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].lParam, 14);
    EXPECT_EQ(discarded, (std::vector<intptr_t>{11, 12, 13}));
}

TEST_F(MessageWindowTest, MessagesForObjectsNoLongerLiveAreDropped)
{
    // With the trailing true, delivery depends on the live set, as the rest of this test shows.
    TMessageWindow window(1024, 1029, &Procedure, &Discard, true);
    window.AddLive(&a);
    window.AddLive(&b);
    window.Post(1026, &a, 1);
    window.Post(1026, &b, 2);
    window.RemoveLive(&a);
    // An object created later at the same address must not get the old message.
    window.RemoveLive(&b);
    window.AddLive(&b);
    window.Post(1026, &b, 3);
    window.Post(1026, &a, 4); // posted after its object went away
    ASSERT_TRUE(Drain());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].lParam, 3);
    // 1 and 2 lose their objects before the loop runs, and 4 is posted after its object went away.
    // Only 3, posted after b was added again, arrives.
    EXPECT_EQ(discarded, (std::vector<intptr_t>{1, 2, 4}));
}

TEST_F(MessageWindowTest, DestroyedWindowReleasesItsQueuedMessages)
{
    {
        TMessageWindow window(1024, 1029, &Procedure, &Discard);
        window.Post(1024, &a, 21);
        window.Post(1025, &a, 22);
        EXPECT_EQ(TMessageWindow::Pending(), 2u);
    }
    // Destroying the window hands each queued message to Discard in the order posted and leaves
    // nothing counted as in flight.
    EXPECT_EQ(TMessageWindow::Pending(), 0u);
    EXPECT_FALSE(TSdkActivity::InFlight());
    // Running the loop afterwards shows that no message arrives later.
    zlmtest::RunLoopFor(20ms);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(discarded, (std::vector<intptr_t>{21, 22}));
}

TEST_F(MessageWindowTest, DelayedMessageHoldsLaterOnesWithoutBlockingTheLoop)
{
    TMessageWindow window(1024, 1029, &Procedure, &Discard);
    const auto start = std::chrono::steady_clock::now();
    // The last argument is a delay in milliseconds, as the 200 ms check below confirms.
    window.Post(1024, &a, 1, 200);
    // Although it has no delay, this message waits behind the delayed one, as the order checked
    // below shows.
    window.Post(1025, &a, 2);
    int passes = 0;
    ASSERT_TRUE(zlmtest::RunLoopUntil([&] {
        ++passes;
        return received.size() == 2;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(received[0].lParam, 1);
    EXPECT_EQ(received[1].lParam, 2);
    // Many passes during the 200 ms show that the loop was not blocked while the message waited.
    EXPECT_GT(passes, 10); // the loop kept turning meanwhile
}

TEST_F(MessageWindowTest, PendingMessagesCountAsWorkAndWakeTheHook)
{
    TMessageWindow window(1024, 1029, &Procedure, &Discard);
    std::atomic<int> wakes{0};
    TSdkActivity::SetWakeHook([&wakes] { ++wakes; });
    EXPECT_FALSE(TSdkActivity::InFlight());
    std::thread([&] { window.Post(1024, &a, 1); }).join();
    EXPECT_TRUE(TSdkActivity::InFlight());
    // A post from another thread both counts as in-flight work and calls the wake hook once.
    EXPECT_EQ(wakes.load(), 1);
    ASSERT_TRUE(Drain());
    EXPECT_FALSE(TSdkActivity::InFlight());
    // Clearing the hook matters because it refers to a local that dies with this test.
    TSdkActivity::SetWakeHook({});
}

namespace {

// The pattern the application's pump follows: a pacing thread that asks the loop thread for
// a non-blocking pass every millisecond while work is in flight, and sleeps otherwise until
// the SDK's wake hook fires.
class SleepingPump
{
public:
    SleepingPump()
    {
        // Setting the flag under the mutex means a wake that comes between the pacer's check and
        // its wait is not lost.
        TSdkActivity::SetWakeHook([this] {
            std::lock_guard<std::mutex> lock(mutex);
            woken = true;
            wake.notify_one();
        });
        // The pacer starts only after the hook is in place, so no wake can come before the hook
        // exists.
        pacer = std::thread([this] { Pace(); });
    }

    ~SleepingPump()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        pacer.join();
        // Cleared only after the join, since the hook refers to this object.
        TSdkActivity::SetWakeHook({});
    }

    // The "GUI thread": runs the passes the pacer asked for until ADone holds.
    bool RunUntil(const std::function<bool()>& ADone, std::chrono::milliseconds ALimit)
    {
        const auto end = std::chrono::steady_clock::now() + ALimit;
        while (!ADone() && std::chrono::steady_clock::now() < end) {
            // Exchanging with zero takes every pending request at once, so several requests turn
            // into a single pass.
            if (requests.exchange(0) > 0) {
                event_base_loop(zlmtest::LoopBase(), EVLOOP_NONBLOCK);
                ++passes;
            }
            std::this_thread::sleep_for(100us);
        }
        return ADone();
    }

    std::atomic<int> requests{0};
    std::atomic<int> passes{0};
    // Counts every request the pacer has made, so a test can tell an idle pump from one that
    // requests a pass every millisecond.
    std::atomic<int> emitted{0};

private:
    void Pace()
    {
        // While work is in flight, each round asks for a pass and sleeps 1 ms. Otherwise it waits
        // on the condition variable until woken or stopping.
        for (;;) {
            ++requests;
            ++emitted;
            if (TSdkActivity::InFlight()) {
                std::this_thread::sleep_for(1ms);
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return woken || stopping; });
            // Resetting the flag makes the next wait block until a new wake arrives.
            woken = false;
            if (stopping)
                return;
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    bool stopping = false;
    std::thread pacer;
};

} // namespace

TEST_F(MessageWindowTest, IdlePumpSleepsAndWakesForAMessageFromAnotherThread)
{
    TMessageWindow window(1024, 1029, &Procedure, &Discard);
    SleepingPump pump;
    pump.RunUntil([] { return false; }, 100ms);
    const int idleEmissions = pump.emitted.load();
    EXPECT_LE(idleEmissions, 3); // not one per millisecond

    // The post marks work in flight and calls the hook. The pacer wakes and keeps asking for
    // passes until the message is delivered.
    std::thread([&] { window.Post(1026, &a, 5); }).join();
    // Without the wake hook the sleeping pump would never run the loop again.
    ASSERT_TRUE(pump.RunUntil([] { return !received.empty(); }, 2000ms));
    // Delivery happens on the thread that runs RunUntil, not on the posting thread.
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
}
