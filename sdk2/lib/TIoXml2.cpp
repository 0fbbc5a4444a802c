/*
 * Runs the XML client's read cycle. A read call queues a request, and a persistent loop timer pops
 * requests while fewer than MaxTransfers HTTP sessions exist, starting one TXmlSession for each;
 * the session reports back through FirstData and Complete. Outcome sends each result either
 * straight to Deliver or through the shared message window, which delivers it on the loop thread
 * only while the client's live serial still matches. Close cancels the pending request, detaches
 * the session and renews the serial so that older outcomes are dropped. Failed reads are queued
 * again until Tries attempts are spent.
 */
#include "TIoXml2.h"

#include "Session2.h"
#include "TDeviceRecord.h"
#include "TMessageWindow.h"
#include "TSdkActivity.h"
#include "TVocabularies.h"
#include "TXmlSession.h"

#include <event2/event.h>
#include <libxml/parser.h>

#include <deque>
#include <memory>
#include <stdexcept>

namespace zlmapi {

namespace {

// These message numbers travel through the shared window, which accepts only msgSessionStart
// through msgLast, so any new message must lie inside that range.
enum : unsigned {
    msgSessionStart = 1024,
    msgFirstData = 1025,
    msgDone = 1026,
    msgFailed = 1028,
    msgLast = 1029,
};

const int documentSessionKind = 2;
const int memoryRequestKind = 2; // request kind of ReadMemory; 0 values.xml, 1 setup.xml

} // namespace

struct TIoXml2::TRequest
{
    TIoXml2* client;
    int kind;
    std::string text;
    const void* data = nullptr;
    int length = 0;
};

// A failure is carried to Deliver in the message parameter. state is the client's read state (2 or
// 3) at the moment of failure. Either Deliver or DiscardMessage deletes the record.
struct TIoXml2::TErrorRecord
{
    unsigned char state;
    int code;
    std::string text;
};

// Process-wide state, made once by Init().
struct TIoXml2::TLayer
{
    static inline std::mutex initLock;
    static inline bool initialized = false;
    static inline std::recursive_mutex queueLock;
    static inline std::deque<TRequest*> queue;
    static inline TMessageWindow* window = nullptr; // made by the first client, kept for the process
    static inline event* dispatcher = nullptr;
};

void TIoXml2::Init(event_base* ABase, evdns_base* AResolverBase)
{
    std::lock_guard<std::mutex> lock(TLayer::initLock);
    if (TLayer::initialized)
        return;
    zlmtcp2::TSession::Init(ABase, AResolverBase);
    xmlInitParser();
    TVocabularies::Init();
    TMessageWindow::Attach(ABase);
    TLayer::dispatcher = event_new(ABase, -1, EV_PERSIST, &TIoXml2::Dispatch, nullptr);
    const timeval every{0, 200};
    event_add(TLayer::dispatcher, &every);
    TLayer::initialized = true;
}

bool TIoXml2::Initialized()
{
    std::lock_guard<std::mutex> lock(TLayer::initLock);
    return TLayer::initialized;
}

TIoXml2::TIoXml2(void* AOwner) : TSdkObject(AOwner)
{
    // Both the layer flag and the session layer's event base must exist; otherwise the constructor
    // throws before the client receives a live serial.
    if (!Initialized() || !zlmtcp2::TSession::EventBase())
        throw std::runtime_error("..\\..\\..\\..\\sdk2\\lib\\IoXml2:127 error: zlmapi::TIoXml2::TIoXml2(), class is "
                                 "not initialized");
    std::lock_guard<std::mutex> lock(TLayer::initLock);
    // The first client creates the window under initLock. The window handles messages 1024 to 1029
    // and uses the live set, so each post carries the client's current serial.
    if (!TLayer::window)
        TLayer::window =
            new TMessageWindow(msgSessionStart, msgLast, &TIoXml2::WindowProcedure, &TIoXml2::DiscardMessage, true);
    TLayer::window->AddLive(this);
}

TIoXml2::~TIoXml2()
{
    // The owner is being destroyed too (it owns the client), so the closing raises no event.
    OnOpen = nullptr;
    OnClose = nullptr;
    OnSessionStart = nullptr;
    OnConnect = nullptr;
    OnDone = nullptr;
    OnError = nullptr;
    OnComplete = nullptr;
    Close();
    delete device;
    device = nullptr;
    // After removal, any post or delivery addressed to this client finds no serial, so the window
    // passes its payload to DiscardMessage.
    TLayer::window->RemoveLive(this);
}

int TIoXml2::Open()
{
    if (state != 0)
        return -2;
    state = 1;
    TSdkSimpleEventArgs args;
    args.sender = this;
    OnOpen.Raise(args);
    return 0;
}

int TIoXml2::ReadValues()
{
    return StartRead(2, 0, std::string());
}

int TIoXml2::ReadSetup()
{
    return StartRead(3, 1, std::string());
}

int TIoXml2::ReadMemory(const std::string& ADocument)
{
    return StartRead(2, memoryRequestKind, ADocument);
}

// Sets the read state that OnDone reports (2 for values, 3 for setup), resets the retry count, and
// stores the memory document so a retry can replay it. Only an open, idle client (state 1) may
// start a read.
int TIoXml2::StartRead(int AState, int AKind, const std::string& AText)
{
    if (state != 1)
        return -2;
    state = AState;
    // Example: with Tries = 3, the first two failures queue the read again and the third raises
    // OnError.
    triesLeft = Tries;
    lastText = AText;
    Queue(AKind);
    return 0;
}

void TIoXml2::Queue(int AKind)
{
    std::lock_guard<std::recursive_mutex> lock(TLayer::queueLock);
    // The document text is copied only for a memory read. pending lets Close cancel this request
    // before Dispatch starts it.
    pending = new TRequest{this, AKind, AKind == memoryRequestKind ? lastText : std::string()};
    TLayer::queue.push_back(pending);
    TSdkActivity::Begin();
    // No DispatchSoon() here: a client that retries without limit against a device that
    // refuses at once would otherwise keep every loop iteration busy, and a pass run with
    // EVLOOP_NONBLOCK alone would never return.
}

void TIoXml2::DispatchSoon()
{
    // The 200 us timer is only as fine as the loop's clock (a few milliseconds with a coarse
    // monotonic clock); a freed transfer slot should not wait for it.
    std::lock_guard<std::recursive_mutex> lock(TLayer::queueLock);
    if (TLayer::dispatcher && !TLayer::queue.empty())
        event_active(TLayer::dispatcher, EV_TIMEOUT, 0);
}

int TIoXml2::Close()
{
    if (state == 0)
        return -2;
    state = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(TLayer::queueLock);
        if (pending) {
            pending->client = nullptr;
            pending = nullptr;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(clientLock);
        if (session) {
            session->DetachOwner();
            session = nullptr;
        }
    }
    // Outcomes already posted belong to the read that is being given up: a new serial in the
    // live set makes the window drop them.
    TLayer::window->RemoveLive(this);
    TLayer::window->AddLive(this);
    TSdkSimpleEventArgs args;
    args.sender = this;
    OnClose.Raise(args);
    return 0;
}

size_t TIoXml2::QueuedRequests()
{
    std::lock_guard<std::recursive_mutex> lock(TLayer::queueLock);
    return TLayer::queue.size();
}

int TIoXml2::HttpSessions()
{
    return THttpSession::Count();
}

void TIoXml2::Dispatch(int, short, void*)
{
    std::lock_guard<std::recursive_mutex> lock(TLayer::queueLock);
    // The budget counts free transfer slots: with 20 sessions alive, at most 5 requests start in
    // this pass and the rest wait for the next timer tick or DispatchSoon.
    int budget = MaxTransfers - THttpSession::Count();
    while (!TLayer::queue.empty() && budget > 0) {
        TRequest* request = TLayer::queue.front();
        TLayer::queue.pop_front();
        if (request->client) {
            try {
                request->client->StartSession(request->kind);
            } catch (...) {
                // A handler called directly from here failed; the other requests still go.
            }
        }
        delete request;
        TSdkActivity::End();
        --budget;
    }
}

void TIoXml2::StartSession(int AKind)
{
    pending = nullptr;
    lastKind = AKind;
    TXmlSession* started = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(clientLock);
        // Kind 1 reads /setup.xml. Kinds 0 and 2 use /values.xml, and the memory kind replays
        // lastText instead of contacting the device.
        const std::string path = AKind == 1 ? "/setup.xml" : "/values.xml";
        try {
            if (AKind == memoryRequestKind)
                started = TXmlSession::FromMemory(this, Address, Port, path, lastText, ReadTime);
            else
                started = new TXmlSession(this, Address, Port, path, std::string(), ReadTime);
        } catch (...) {
            started = nullptr;
        }
        session = started;
    }
    if (!started) {
        // A failure to build the session is reported like a failed read with SessionCreateCode, so
        // it is retried while tries remain.
        Complete(nullptr, SessionCreateCode, "Session can not create", nullptr);
        return;
    }
    Outcome(msgSessionStart, 0);
}

void TIoXml2::FirstData(TXmlSession*)
{
    int kind;
    {
        std::lock_guard<std::recursive_mutex> lock(clientLock);
        kind = documentSessionKind;
    }
    Outcome(msgFirstData, kind);
}

void TIoXml2::Complete(TXmlSession* ASession, int ACode, const std::string& AText, TDeviceRecord* ADevice)
{
    {
        std::lock_guard<std::recursive_mutex> lock(clientLock);
        // The status is 0 when there was no session, as in a session creation failure.
        LastHttpStatus = ASession ? static_cast<int>(ASession->HttpStatus()) : 0;
        session = nullptr;
    }
    // The previous read's record is deleted only now, when the next read completes, so OnDone
    // handlers can keep using it until then.
    delete device;
    device = nullptr;
    int code = 0;
    unsigned message;
    intptr_t param = 0;
    // Success needs both code 0 and a parsed record; code 0 without a record becomes
    // InvalidXmlCode (1000) with the text "Invalid XML file".
    if (ACode != 0 || !ADevice) {
        delete ADevice;
        auto* error = new TErrorRecord{static_cast<unsigned char>(state), ACode != 0 ? ACode : InvalidXmlCode,
                                       ACode != 0 ? AText : std::string("Invalid XML file")};
        code = error->code;
        message = msgFailed;
        param = reinterpret_cast<intptr_t>(error);
    } else {
        device = ADevice;
        message = msgDone;
    }
    TCompleteEventArgs args;
    args.sender = this;
    args.code = code;
    // OnComplete fires synchronously before the outcome is sent. A handler may Close the client
    // here, and Deliver then discards the outcome because state is 0.
    OnComplete.Raise(args);
    Outcome(message, param);
}

void TIoXml2::Outcome(unsigned AMessage, intptr_t AParam)
{
    // With DirectEvents the outcome is handled at once on the calling thread; otherwise the window
    // delivers it on a later loop pass after checking the serial.
    if (DirectEvents)
        Deliver(AMessage, AParam);
    else
        TLayer::window->Post(AMessage, this, AParam);
}

void TIoXml2::Deliver(unsigned AMessage, intptr_t AParam)
{
    if (state == 0) {
        // Closed meanwhile (for example from OnComplete): the read was given up.
        DiscardMessage(AMessage, AParam);
        return;
    }
    switch (AMessage) {
    case msgSessionStart: {
        TSdkSimpleEventArgs args;
        args.sender = this;
        OnSessionStart.Raise(args);
        break;
    }
    case msgFirstData: {
        TConnectEventArgs args;
        args.sender = this;
        args.state = state;
        args.kind = static_cast<int>(AParam);
        OnConnect.Raise(args);
        break;
    }
    case msgDone: {
        const int completedState = state;
        // State returns to 1 before OnDone runs, so a handler can start the next read from inside
        // the event.
        state = 1;
        // Without an OnDone handler the record stays with the client until the next completion or
        // until destruction.
        if (OnDone) {
            TDoneEventArgs args;
            args.sender = this;
            args.address = Address;
            args.port = Port;
            args.device = device;
            args.state = completedState;
            OnDone.Raise(args);
            if (!args.device) {
                delete device;
                device = nullptr;
            }
        }
        break;
    }
    case msgFailed: {
        std::unique_ptr<TErrorRecord> error(reinterpret_cast<TErrorRecord*>(AParam));
        // The decrement happens after the comparison, so only the last try sees 1; earlier
        // failures queue the same kind again and leave state unchanged.
        if (triesLeft-- == 1) {
            const int failedState = state;
            state = 1;
            TSdkErrorEventArgs args;
            args.sender = this;
            args.kind = error->state;
            args.code = error->code;
            args.subCode = 0;
            args.message = error->text;
            args.extra = failedState;
            OnError.Raise(args);
        } else {
            Queue(lastKind);
        }
        break;
    }
    default:
        break;
    }
}

void TIoXml2::WindowProcedure(TMessageWindow&, unsigned AMessage, void* AWParam, intptr_t ALParam)
{
    // The window has checked that the client is still live.
    static_cast<TIoXml2*>(AWParam)->Deliver(AMessage, ALParam);
}

void TIoXml2::DiscardMessage(unsigned AMessage, intptr_t ALParam)
{
    if (AMessage == msgFailed)
        delete reinterpret_cast<TErrorRecord*>(ALParam);
}

} // namespace zlmapi
