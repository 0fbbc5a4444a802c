#pragma once

#include "TEventSlot.h"
#include "TSdkErrorEventArgs.h"
#include "TSdkObject.h"
#include "TSdkSimpleEventArgs.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct event_base;
struct evdns_base;

namespace zlmapi {

class TDeviceRecord;
class TMessageWindow;
class TXmlSession;

// Reads a device's values.xml or setup.xml without blocking the caller: a read is queued,
// a dispatcher on the event loop starts at most MaxTransfers document sessions at a time,
// and the outcome comes back as events on the thread that runs the loop.
//
// Calling order: set Address and Port, install handlers, Open(), ReadValues() or
// ReadSetup(), wait for OnDone or OnError (the state is 1 again then), Close().
class TIoXml2 : public TSdkObject
{
public:
    class TConnectEventArgs
    {
    public:
        TSdkObject* sender = nullptr;
        int state = 0;
        int kind = 0; // 2: document session, the only kind this client creates
    };

    class TDoneEventArgs
    {
    public:
        TSdkObject* sender = nullptr;
        std::string address;
        int port = 0;
        // The client's record. A handler that sets this to null has the record deleted
        // right after the event; otherwise it stays until the next read completes.
        TDeviceRecord* device = nullptr;
        int state = 0; // 2 values.xml, 3 setup.xml
    };

    class TCompleteEventArgs
    {
    public:
        TSdkObject* sender = nullptr;
        int code = 0; // 0 on success, else the error code
    };

    static constexpr int MaxTransfers = 25;
    static constexpr int InvalidXmlCode = 1000;
    static constexpr int SessionCreateCode = 1001;

    // The SDK's one-time layer initialisation: the session layer on ABase (and AResolverBase,
    // null in this program), libxml2 and the vocabularies, the message delivery of the SDK on
    // ABase's loop, and the 200 us dispatcher. Call it on the thread that will run ABase's
    // loop (the GUI thread) before the first client is built; later calls do nothing.
    static void Init(event_base* ABase, evdns_base* AResolverBase);
    static bool Initialized();

    // AOwner is the application object that owns the client. Throws std::runtime_error when
    // Init() has not run.
    explicit TIoXml2(void* AOwner);
    // Closes the client without raising OnClose: its owner is going away.
    virtual ~TIoXml2();
    TIoXml2(const TIoXml2&) = delete;
    TIoXml2& operator=(const TIoXml2&) = delete;

    // 0 done or started, -2 wrong state.
    int Open();
    int ReadValues();
    int ReadSetup();
    // Reads ADocument as if the device had sent it (the memory source); same events.
    int ReadMemory(const std::string& ADocument);
    int Close();

    int State() const { return state; }
    TDeviceRecord* Device() const { return device; }

    // Thread-safe counts for diagnostics and pumps.
    static size_t QueuedRequests();
    static int HttpSessions();

    int LastHttpStatus = 0;
    std::string Address = "192.168.1.99";
    int Port = 80;
    std::string User;     // not used by the reads
    std::string Password; // not used by the reads
    bool DirectEvents = false;
    std::int64_t ReadTime = 0;
    int Tries = 1;

    TEventSlot<TSdkSimpleEventArgs> OnOpen;
    TEventSlot<TSdkSimpleEventArgs> OnClose;
    TEventSlot<TSdkSimpleEventArgs> OnSessionStart;
    TEventSlot<TConnectEventArgs> OnConnect;
    TEventSlot<TDoneEventArgs> OnDone;
    TEventSlot<TSdkErrorEventArgs> OnError;
    TEventSlot<TCompleteEventArgs> OnComplete;

private:
    friend class TXmlSession;
    friend class THttpSession;
    struct TRequest;
    struct TErrorRecord;
    struct TLayer;

    int StartRead(int AState, int AKind, const std::string& AText);
    void Queue(int AKind);
    void StartSession(int AKind);
    void FirstData(TXmlSession* ASession);
    void Complete(TXmlSession* ASession, int ACode, const std::string& AText, TDeviceRecord* ADevice);
    void Outcome(unsigned AMessage, intptr_t AParam);
    void Deliver(unsigned AMessage, intptr_t AParam);

    static void Dispatch(int, short, void*);
    // Runs the dispatcher on the next loop pass (loop thread only).
    static void DispatchSoon();
    static void WindowProcedure(TMessageWindow& AWindow, unsigned AMessage, void* AWParam, intptr_t ALParam);
    static void DiscardMessage(unsigned AMessage, intptr_t ALParam);

    int state = 0;
    TRequest* pending = nullptr;
    int lastKind = 0;
    std::string lastText;
    mutable std::recursive_mutex clientLock;
    TXmlSession* session = nullptr;
    int triesLeft = 0;
    TDeviceRecord* device = nullptr;
};

} // namespace zlmapi
