#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

struct event_base;

namespace zlmapi {

// Stand-in for a hidden window with posted messages: carries results from any thread to the
// thread that created the window, in posting order.
//
// Messages are queued in one process-wide FIFO. They are delivered by the libevent loop of
// the base given to Attach() (the SDK's layer initialisation attaches the session layer's
// base), on the thread that runs that loop, which must be the thread that created the
// windows (the GUI thread) and the thread that called Attach(). A post from that thread
// marks an event active for the loop's next iteration; a post from any other thread wakes
// the loop through an eventfd, so no libevent locking is needed. Posting also calls the
// wake hook of TSdkActivity so that a sleeping pump can run the loop at once.
//
// Window procedure rules: messages outside [first, last] go to the "default procedure",
// which does nothing; messages inside the range with a null wParam are ignored; for a
// window with a live set, a message whose wParam is no longer live (or has been destroyed
// and another object created at the same address since) is dropped. The discard function
// is called for every message that is not handed to the procedure, so payloads are freed.
class TMessageWindow
{
public:
    using Procedure = void (*)(TMessageWindow& AWindow, unsigned AMessage, void* AWParam, intptr_t ALParam);
    using Discard = void (*)(unsigned AMessage, intptr_t ALParam);

    TMessageWindow(unsigned AFirstMessage, unsigned ALastMessage, Procedure AProcedure, Discard ADiscard = nullptr,
                   bool AUseLiveSet = false);
    ~TMessageWindow();
    TMessageWindow(const TMessageWindow&) = delete;
    TMessageWindow& operator=(const TMessageWindow&) = delete;

    // Thread-safe. A positive delay holds this message, and every later one for this
    // thread, until the delay has passed, without blocking the loop. Returns false only
    // when the wake-up channel cannot be created.
    bool Post(unsigned AMessage, void* AWParam, intptr_t ALParam, int ADelayMs = 0);

    // The live set (the registry) of objects that may receive messages.
    void AddLive(void* AObject);
    void RemoveLive(void* AObject);
    bool IsLive(void* AObject) const;
    std::recursive_mutex& RegistryLock() const { return registryLock; }

    std::thread::id OwnerThread() const { return ownerThread; }

    // Makes the loop of ABase deliver the messages. The first call wins; later ones are ignored.
    static void Attach(event_base* ABase);
    static event_base* AttachedBase();

    // Delivers the due messages of the windows created by the calling thread, at most the
    // number queued when the call starts. The attached loop calls this itself; an
    // application may call it too, on the loop's thread. Returns the number handled.
    static int DeliverPending();

    // Thread-safe: messages posted and not yet handled.
    static size_t Pending();

private:
    friend struct TMessageQueue;
    void Dispatch(unsigned AMessage, void* AWParam, intptr_t ALParam, uint64_t ASerial);
    void DiscardPayload(unsigned AMessage, intptr_t ALParam) const;

    const unsigned firstMessage;
    const unsigned lastMessage;
    const Procedure procedure;
    const Discard discard;
    const bool useLiveSet;
    const std::thread::id ownerThread;
    mutable std::recursive_mutex registryLock;
    std::unordered_map<void*, uint64_t> live; // object -> serial given when it became live
};

} // namespace zlmapi
