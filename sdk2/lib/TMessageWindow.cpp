/*
 * Delivers SDK messages on the thread that built each window, through one process-wide queue
 * shared by every window. Post appends an entry stamped with the target object's live serial and
 * wakes the loop: on the loop thread it marks an event active, and from other threads it writes an
 * eventfd. DeliverPending takes this thread's entries in posting order and stops at the first
 * entry that is not yet due, arming a timer for it. Dispatch hands an entry to the procedure only
 * if the message is in range and the serial still matches; otherwise the discard callback releases
 * the payload.
 */
#include "TMessageWindow.h"

#include "TSdkActivity.h"

#include <event2/event.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace zlmapi {

using Clock = std::chrono::steady_clock;

struct TMessageQueue
{
    struct Entry
    {
        TMessageWindow* window;
        unsigned message;
        void* wParam;
        intptr_t lParam;
        // The target's live serial at posting time, or 0 if it was not live; a mismatch at
        // delivery turns the message into a discard.
        uint64_t serial;
        Clock::time_point due;
    };

    std::mutex lock;
    std::deque<Entry> entries;
    // Starts at 1, so the serial 0 given to an unregistered object never matches a registered one.
    uint64_t nextSerial = 1;
    int wakeFd = -1;
    event_base* base = nullptr;
    event* wakeEvent = nullptr;
    event* delayTimer = nullptr;
    // Set once by Attach(); read by posting threads.
    std::atomic<event*> deliverEvent{nullptr};
    std::atomic<std::thread::id> loopThread{};

    static TMessageQueue& Instance()
    {
        // Never destroyed: messages may still be posted by other threads during exit.
        static TMessageQueue* queue = new TMessageQueue;
        return *queue;
    }

    // Opened non-blocking, so reads and writes return at once. If creation fails, Post refuses
    // every message.
    TMessageQueue() { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

    void Wake() const
    {
        if (wakeFd < 0)
            return;
        const uint64_t one = 1;
        // A full counter (EAGAIN) still leaves the descriptor readable, which is all we need.
        [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // Posts from the loop's own thread (nearly all: the SDK posts from its callbacks) only
    // mark an event active for the next iteration; other threads go through the descriptor.
    void WakeFromPoster()
    {
        // Before Attach no event exists, so the eventfd write only records the wake; Attach's own
        // Wake then lets earlier posts be delivered.
        event* deliver = deliverEvent.load();
        if (deliver && std::this_thread::get_id() == loopThread.load()) {
            event_active(deliver, EV_TIMEOUT, 0);
            return;
        }
        Wake();
    }

    static void WakeCallback(evutil_socket_t fd, short, void*)
    {
        uint64_t value;
        // Reading resets the eventfd counter, so the persistent read event stays quiet until the
        // next post.
        [[maybe_unused]] ssize_t got = read(fd, &value, sizeof value);
        TMessageWindow::DeliverPending();
    }

    static void DelayCallback(evutil_socket_t, short, void*) { TMessageWindow::DeliverPending(); }
};

TMessageWindow::TMessageWindow(unsigned AFirstMessage, unsigned ALastMessage, Procedure AProcedure, Discard ADiscard,
                               bool AUseLiveSet)
    : firstMessage(AFirstMessage), lastMessage(ALastMessage), procedure(AProcedure), discard(ADiscard),
      useLiveSet(AUseLiveSet), ownerThread(std::this_thread::get_id())
{
    TMessageQueue::Instance();
}

TMessageWindow::~TMessageWindow()
{
    // Messages still queued for this window are not delivered; their payloads are released.
    std::deque<TMessageQueue::Entry> dropped;
    TMessageQueue& queue = TMessageQueue::Instance();
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        // stable_partition keeps the other windows' entries in posting order and moves this
        // window's entries to the tail.
        auto keep = std::stable_partition(queue.entries.begin(), queue.entries.end(),
                                          [this](const TMessageQueue::Entry& e) { return e.window != this; });
        dropped.assign(std::make_move_iterator(keep), std::make_move_iterator(queue.entries.end()));
        queue.entries.erase(keep, queue.entries.end());
    }
    for (const auto& entry : dropped) {
        // Each dropped entry still ends the activity its Post began, so the activity count stays
        // balanced.
        DiscardPayload(entry.message, entry.lParam);
        TSdkActivity::End();
    }
}

bool TMessageWindow::Post(unsigned AMessage, void* AWParam, intptr_t ALParam, int ADelayMs)
{
    TMessageQueue& queue = TMessageQueue::Instance();
    if (queue.wakeFd < 0)
        return false;
    uint64_t serial = 0;
    if (useLiveSet && AWParam) {
        std::lock_guard<std::recursive_mutex> lock(registryLock);
        auto it = live.find(AWParam);
        if (it != live.end())
            serial = it->second;
    }
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(std::max(ADelayMs, 0));
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.entries.push_back({this, AMessage, AWParam, ALParam, serial, due});
    }
    // Each entry counts as one activity until DeliverPending dispatches it or the window's
    // destructor drops it.
    TSdkActivity::Begin();
    queue.WakeFromPoster();
    return true;
}

void TMessageWindow::AddLive(void* AObject)
{
    TMessageQueue& queue = TMessageQueue::Instance();
    uint64_t serial;
    {
        // Serials come from the queue's counter under its lock, so re-adding an object always
        // gives it a fresh, larger serial.
        std::lock_guard<std::mutex> lock(queue.lock);
        serial = queue.nextSerial++;
    }
    std::lock_guard<std::recursive_mutex> lock(registryLock);
    live[AObject] = serial;
}

void TMessageWindow::RemoveLive(void* AObject)
{
    std::lock_guard<std::recursive_mutex> lock(registryLock);
    live.erase(AObject);
}

bool TMessageWindow::IsLive(void* AObject) const
{
    std::lock_guard<std::recursive_mutex> lock(registryLock);
    return live.count(AObject) != 0;
}

void TMessageWindow::Attach(event_base* ABase)
{
    TMessageQueue& queue = TMessageQueue::Instance();
    // Only the first call with a valid base and descriptor takes effect.
    if (queue.base || !ABase || queue.wakeFd < 0)
        return;
    queue.base = ABase;
    queue.wakeEvent = event_new(ABase, queue.wakeFd, EV_READ | EV_PERSIST, &TMessageQueue::WakeCallback, nullptr);
    event_add(queue.wakeEvent, nullptr);
    queue.delayTimer = evtimer_new(ABase, &TMessageQueue::DelayCallback, nullptr);
    queue.loopThread = std::this_thread::get_id();
    // This event has no descriptor and no persistence; it runs only when WakeFromPoster activates
    // it.
    queue.deliverEvent = event_new(ABase, -1, 0, &TMessageQueue::DelayCallback, nullptr);
    // Messages posted before the loop was known are waiting already.
    queue.Wake();
}

event_base* TMessageWindow::AttachedBase()
{
    return TMessageQueue::Instance().base;
}

int TMessageWindow::DeliverPending()
{
    TMessageQueue& queue = TMessageQueue::Instance();
    const std::thread::id self = std::this_thread::get_id();
    size_t budget;
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        // The budget is the queue length at entry, so messages that handlers post during this pass
        // wait for the next pass instead of extending this one.
        budget = queue.entries.size();
    }
    int handled = 0;
    while (budget-- > 0) {
        TMessageQueue::Entry entry;
        {
            std::lock_guard<std::mutex> lock(queue.lock);
            // Only entries whose window belongs to this thread are taken; the rest stay for their
            // own thread.
            auto it = std::find_if(queue.entries.begin(), queue.entries.end(),
                                   [self](const TMessageQueue::Entry& e) { return e.window->ownerThread == self; });
            if (it == queue.entries.end())
                break;
            const Clock::time_point now = Clock::now();
            if (it->due > now) {
                // Later messages wait behind this one, which keeps the posting order.
                if (queue.delayTimer) {
                    // Example: an entry due in 1500 ms arms the timer with 1 s and 500000 us, and
                    // every later entry for this thread waits behind it.
                    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(it->due - now).count();
                    timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
                    evtimer_add(queue.delayTimer, &tv);
                }
                break;
            }
            entry = *it;
            // The entry is removed under the lock and dispatched after the lock is released, so
            // handlers can post again without blocking on it.
            queue.entries.erase(it);
        }
        try {
            entry.window->Dispatch(entry.message, entry.wParam, entry.lParam, entry.serial);
        } catch (...) {
            // A failing handler must not stop the delivery of the other messages.
        }
        TSdkActivity::End();
        ++handled;
    }
    return handled;
}

size_t TMessageWindow::Pending()
{
    TMessageQueue& queue = TMessageQueue::Instance();
    std::lock_guard<std::mutex> lock(queue.lock);
    return queue.entries.size();
}

void TMessageWindow::Dispatch(unsigned AMessage, void* AWParam, intptr_t ALParam, uint64_t ASerial)
{
    // A null object parameter is never delivered; its payload goes to the discard callback.
    bool deliver = AMessage >= firstMessage && AMessage <= lastMessage && AWParam;
    if (deliver && useLiveSet) {
        std::lock_guard<std::recursive_mutex> lock(registryLock);
        auto it = live.find(AWParam);
        // An object whose serial was renewed by RemoveLive and AddLive since posting no longer
        // matches, as after TIoXml2::Close.
        deliver = it != live.end() && it->second == ASerial;
    }
    if (deliver)
        procedure(*this, AMessage, AWParam, ALParam);
    else
        DiscardPayload(AMessage, ALParam);
}

void TMessageWindow::DiscardPayload(unsigned AMessage, intptr_t ALParam) const
{
    if (discard)
        discard(AMessage, ALParam);
}

} // namespace zlmapi
