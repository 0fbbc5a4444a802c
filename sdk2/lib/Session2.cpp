/*
 * Drives HTTP transfers through one process-wide libcurl multi handle on a libevent base, and runs
 * a plain TCP path with its own name lookup, non-blocking connect and read events. Init() sets up
 * the multi handle once; CurlCreate() and CurlMultiAdd() put a session's easy handle into it, and
 * libcurl's socket and timer wishes are mirrored as libevent events whose callbacks drive
 * curl_multi_socket_action and then collect finished transfers. On the raw path, Connect() leads
 * through the resolve and connect callbacks to a persistent read event. Every session ends itself:
 * its done report runs once and is followed by delete, and no exception may leave a callback.
 */
#include "Session2.h"

#include "TSdkActivity.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace zlmtcp2 {

namespace {

const char* const sourceName = "..\\..\\..\\..\\sdk2\\lib\\Session2";

// Builds a text such as "<source>:<line>: error: TCurlSession::<function>()", with ": <curl text>"
// appended when one is given.
std::string LayerError(int ALine, const char* AFunction, const char* ACurlText = nullptr)
{
    std::string text =
        std::string(sourceName) + ":" + std::to_string(ALine) + ": error: TCurlSession::" + AFunction + "()";
    if (ACurlText)
        text += std::string(": ") + ACurlText;
    return text;
}

// Every timeout passes through here. For example, 5 s with divisor 1 gives 5000 ms, and with
// divisor 10 gives 500 ms; the division is integer, so 1 s with divisor 3 gives 333 ms.
long ScaledMilliseconds(long ASeconds)
{
    return ASeconds * 1000 / TSession::TimeDivisor();
}

// For example, 5 s with divisor 2 gives 2500 ms, which is {2 s, 500000 µs}.
timeval ScaledTimeval(long ASeconds)
{
    const long ms = ScaledMilliseconds(ASeconds);
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// One per socket that libcurl asks us to watch; attached with curl_multi_assign.
struct TSocketRecord
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    CURL* easy = nullptr;
    // The CURL_POLL value last asked for; it is compared to skip repeated requests.
    int action = 0;
    event* ev = nullptr;
    // Whether ev has been allocated, so REMOVE frees it and a change of interest reuses it.
    bool hasEvent = false;
};

} // namespace

// Process-wide state of the layer; touched only on the loop's thread, except the counters.
struct TSessionLayer
{
    // Null until the first Init(); CurlCreate() throws without it.
    static inline CURLM* multi = nullptr;
    // Updated by every curl_multi_socket_action call; at zero, the timer is dropped.
    static inline int runningTransfers = 0;
    static inline event* curlTimer = nullptr;
    // Set by the first Init() only; later calls keep it.
    static inline event_base* base = nullptr;
    static inline evdns_base* resolverBase = nullptr;
    static inline std::atomic<int> liveSessions{0};
    // Divides every connect, transfer and I/O timeout; a value below 1 is stored as 1.
    static inline std::atomic<int> timeDivisor{1};
    // Sessions whose easy handle sits in the multi handle.
    static inline std::set<TSession*> curlSessions;
    // Easy handles of ended transfers, reset to libcurl's defaults. A new handle allocates
    // its buffers and a finished one frees them again, a fair share of a short read.
    static constexpr std::size_t MaxIdleEasy = 32;

    // Never destroyed: a session may still end while the process exits.
    static std::vector<CURL*>& IdleEasy()
    {
        static auto* const idle = new std::vector<CURL*>();
        return *idle;
    }

    // Reuses the most recently returned handle. A null result, when curl_easy_init fails, makes
    // CurlCreate() throw.
    static CURL* TakeEasy()
    {
        std::vector<CURL*>& idle = IdleEasy();
        if (idle.empty())
            return curl_easy_init();
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
    }

    // AEasy must be out of the multi handle.
    static void GiveEasy(CURL* AEasy)
    {
        std::vector<CURL*>& idle = IdleEasy();
        // At most 32 handles are kept; a 33rd returned handle is destroyed instead.
        if (idle.size() >= MaxIdleEasy) {
            curl_easy_cleanup(AEasy);
            return;
        }
        // The reset drops every option, including CURLOPT_PRIVATE and the callbacks, so a reused
        // handle carries nothing of the session before it; CurlCreate() sets all of them again.
        curl_easy_reset(AEasy);
        idle.push_back(AEasy);
    }

    // No exception may leave a libcurl or libevent callback: it becomes a text for AFail.
    template<class Call, class Fail>
    static auto Guarded(Call ACall, Fail AFail) -> decltype(ACall())
    {
        // AFail must return the same type as ACall, because its result stands in for the call's
        // result.
        try {
            return ACall();
        } catch (const std::exception& e) {
            return AFail(e.what());
        } catch (...) {
            return AFail("unknown exception");
        }
    }

    // A raw-path handler's negative result, or its failure, ends the session.
    template<class Call>
    static void RunRaw(TSession* ASession, Call ACall)
    {
        // FailRaw() reports the session and returns -1, so a handler that throws is reported once
        // and deleted, just like one that returns a negative value after its own report.
        if (Guarded(ACall, [ASession](const std::string& AText) { return FailRaw(ASession, AText); }) < 0)
            delete ASession;
    }

    // CURLOPT_WRITEFUNCTION
    static size_t WriteCallback(char* AData, size_t ASize, size_t ACount, void* AUser)
    {
        auto* session = static_cast<TSession*>(AUser);
        return Guarded([&] { return session->DataHandler(AData, ASize, ACount); },
                       [&](const std::string& AText) -> size_t {
                           session->callbackFailure = AText;
                           // libcurl ends the transfer when the count differs from the bytes
                           // offered; for an empty chunk, 0 would be the right count, so 1 is
                           // returned instead. Finish() later reports callbackFailure in place of
                           // libcurl's write error.
                           return ASize * ACount == 0 ? 1 : 0; // any other count stops the transfer
                       });
    }

    // CURLOPT_READFUNCTION
    static size_t ReadCallback(char* ABuffer, size_t ASize, size_t ACount, void* AUser)
    {
        auto* session = static_cast<TSession*>(AUser);
        return Guarded([&] { return session->ReadHandler(ABuffer, ASize, ACount); },
                       [&](const std::string& AText) -> size_t {
                           session->callbackFailure = AText;
                           // The stored text also makes Finish() report CallbackFailure rather
                           // than libcurl's abort code.
                           return CURL_READFUNC_ABORT;
                       });
    }

    // CURLOPT_OPENSOCKETFUNCTION: hand a raw session's connected socket to libcurl.
    static curl_socket_t OpenSocketCallback(void* AUser, curlsocktype, curl_sockaddr*)
    {
        // AUser is the address of the session's socket (see CurlCreate), so libcurl uses the raw
        // path's connected socket instead of opening its own.
        return *static_cast<evutil_socket_t*>(AUser);
    }

    // CURLOPT_SOCKOPTFUNCTION
    static int SockOptCallback(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

    // CURLMOPT_SOCKETFUNCTION
    static int CurlSocketCallback(CURL* AEasy, curl_socket_t ASocket, int AWhat, void* AUser, void* ASocketData)
    {
        auto* record = static_cast<TSocketRecord*>(ASocketData);
        // Freeing the record and clearing the assignment means that a later socket with the same
        // number starts with a fresh record.
        if (AWhat == CURL_POLL_REMOVE) {
            if (record) {
                if (record->hasEvent)
                    event_free(record->ev);
                delete record;
                // Cleared after the delete so that the next call for this socket number finds no
                // stale pointer.
                curl_multi_assign(multi, ASocket, nullptr);
            }
            return 0;
        }
        const bool fresh = record == nullptr;
        // libcurl repeats the interest it already has; re-adding would cost two system calls.
        if (!fresh && record->hasEvent && record->action == AWhat && record->easy == AEasy)
            return 0;
        if (fresh)
            record = new TSocketRecord;
        record->socket = ASocket;
        record->easy = AEasy;
        record->action = AWhat;
        // For example, CURL_POLL_IN (1) gives (1|8)<<1 = 18, which is EV_PERSIST|EV_READ, and
        // CURL_POLL_INOUT (3) gives 22, which adds EV_WRITE.
        const short kind = static_cast<short>(((AWhat & 3) | 8) << 1); // EV_PERSIST | EV_READ / EV_WRITE
        if (record->hasEvent) {
            // Same socket, other interest: the event's memory is reused for the new one.
            event_del(record->ev);
            // AUser is the event base passed as CURLMOPT_SOCKETDATA in Init().
            event_assign(record->ev, static_cast<event_base*>(AUser), ASocket, kind, &CurlMultiEventCallback, record);
        } else {
            record->ev = event_new(static_cast<event_base*>(AUser), ASocket, kind, &CurlMultiEventCallback, record);
        }
        event_add(record->ev, nullptr);
        record->hasEvent = true;
        if (fresh)
            curl_multi_assign(multi, ASocket, record);
        return 0;
    }

    // CURLMOPT_TIMERFUNCTION: only arms or disarms the libevent timer.
    static int CurlTimerSetCallback(CURLM*, long AMilliseconds, void*)
    {
        if (AMilliseconds < 0) {
            // libcurl asks for no timer at all; a due-at-once timer would wake the loop for nothing.
            evtimer_del(curlTimer);
            return 0;
        }
        // For example, 1500 ms gives {1 s, 500000 µs}. A value of 0 makes the timer due at once,
        // so libcurl's timeout pass runs on the loop's next turn.
        timeval tv{static_cast<time_t>(AMilliseconds / 1000), static_cast<suseconds_t>((AMilliseconds % 1000) * 1000)};
        evtimer_add(curlTimer, &tv);
        return 0;
    }

    static void CurlMultiEventCallback(evutil_socket_t ASocket, short AFlags, void* ARecord)
    {
        // The record may be freed inside socket_action; remember whose socket this was.
        CURL* affected = static_cast<TSocketRecord*>(ARecord)->easy;
        zlmapi::TSdkActivity::Progress();
        Guarded(
            [&] {
                // For example, EV_READ (0x02) gives 1, which is CURL_CSELECT_IN, and EV_WRITE
                // (0x04) gives 2, which is CURL_CSELECT_OUT.
                const int action = (AFlags >> 1) & 3; // EV_READ -> CURL_CSELECT_IN, EV_WRITE -> CURL_CSELECT_OUT
                CURLMcode rc;
                do {
                    rc = curl_multi_socket_action(multi, ASocket, action, &runningTransfers);
                } while (rc == CURLM_CALL_MULTI_PERFORM);
                // A socket that libcurl no longer tracks is not treated as a failure; any other
                // error fails only the transfer of this socket.
                if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET)
                    throw std::runtime_error(
                        LayerError(720, "zlmtcp2::TSession::CurlMultiEventCallback", curl_multi_strerror(rc)));
                CheckMultiInfo();
                // With no transfer left, a pending timer would only wake the loop.
                if (runningTransfers <= 0 && evtimer_pending(curlTimer, nullptr))
                    evtimer_del(curlTimer);
            },
            [&](const std::string& AText) { FailTransfers(affected, AText); });
    }

    static void CurlTimerCallback(evutil_socket_t, short, void*)
    {
        zlmapi::TSdkActivity::Progress();
        Guarded(
            [] {
                CURLMcode rc;
                do {
                    // CURL_SOCKET_TIMEOUT with an empty mask tells libcurl that its timer has run
                    // out.
                    rc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &runningTransfers);
                } while (rc == CURLM_CALL_MULTI_PERFORM);
                if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET)
                    throw std::runtime_error(
                        LayerError(744, "zlmtcp2::TSession::CurlTimerCallback", curl_multi_strerror(rc)));
                CheckMultiInfo();
            },
            // A time-out pass serves every transfer, so none can be singled out.
            [](const std::string& AText) { FailTransfers(nullptr, AText); });
    }

    static void CheckMultiInfo()
    {
        int left = 0;
        // Finish() deletes the session, and with it removes the easy handle from the multi handle,
        // so each message is read in full before that happens.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* done = message->easy_handle;
            // A done message without a handle stops the reading; any messages left wait for the
            // next pass.
            if (!done)
                return;
            // Read everything from the message before the handle goes away.
            const CURLcode result = message->data.result;
            TSession* session = nullptr;
            char* url = nullptr;
            // CURLINFO_PRIVATE holds the session set in CurlCreate(); a handle without one is left
            // unfinished here.
            curl_easy_getinfo(done, CURLINFO_PRIVATE, &session);
            curl_easy_getinfo(done, CURLINFO_EFFECTIVE_URL, &url);
            const std::string effectiveUrl = url ? url : "";
            if (session)
                Finish(session, effectiveUrl, result);
        }
    }

    // Reports the outcome once and destroys the session, whatever the override does.
    static void Finish(TSession* ASession, const std::string& AText, int ACode)
    {
        // A failure caught in a callback overrides libcurl's result. If the write callback threw
        // "bad data", DoneHandler gets CallbackFailure and the text "bad data" instead of
        // libcurl's write error.
        if (!ASession->callbackFailure.empty()) {
            ASession->SetErrorText(ASession->callbackFailure);
            ACode = TSession::CallbackFailure;
        }
        try {
            ASession->DoneHandler(AText, ACode);
        } catch (...) {
            // The report itself failed; the session still has to go.
        }
        try {
            delete ASession;
        } catch (...) {
        }
    }

    // Ends the transfer of AEasy, or every transfer when AEasy is null, after a failure that
    // libcurl could not report itself.
    static void FailTransfers(CURL* AEasy, const std::string& AText)
    {
        // The victims are collected first because each Finish() erases its session from
        // curlSessions, which would break a loop over the set itself.
        std::vector<TSession*> victims;
        for (TSession* session : curlSessions)
            if (!AEasy || session->easy == AEasy)
                victims.push_back(session);
        for (TSession* session : victims) {
            // A DoneHandler may end other sessions, so each victim is checked again before it is
            // touched.
            if (!curlSessions.count(session))
                continue; // ended meanwhile by another report
            char* url = nullptr;
            curl_easy_getinfo(session->easy, CURLINFO_EFFECTIVE_URL, &url);
            session->callbackFailure = AText;
            // The address text stands in when libcurl has no effective URL yet.
            Finish(session, url ? url : session->addressText, TSession::CallbackFailure);
        }
        if (curlSessions.empty() && evtimer_pending(curlTimer, nullptr))
            evtimer_del(curlTimer);
    }

    static void RawEventCallback(evutil_socket_t ASocket, short AFlags, void* AUser)
    {
        auto* session = static_cast<TSession*>(AUser);
        zlmapi::TSdkActivity::Progress();
        RunRaw(session, [&] { return session->RawEventHandler(ASocket, AFlags); });
    }

    static void ConnectEventCallback(evutil_socket_t ASocket, short AFlags, void* ARecord);

    static void ResolveCallback(int AError, evutil_addrinfo* AAddresses, void* AUser)
    {
        // A cancelled lookup is neither reported nor deleted here.
        if (AError == EVUTIL_EAI_CANCEL)
            return; // the resolver base is going away; nobody is left to report to
        auto* session = static_cast<TSession*>(AUser);
        zlmapi::TSdkActivity::Progress();
        RunRaw(session, [&] { return session->ResolveHandler(AError, AAddresses); });
    }

    // Reports with the address text and returns -1, which is the value RunRaw() reads as the end
    // of the session.
    static int FailRaw(TSession* ASession, const std::string& AText)
    {
        ASession->SetErrorText(AText);
        try {
            ASession->DoneHandler(ASession->addressText, TSession::CallbackFailure);
        } catch (...) {
        }
        return -1;
    }

    // Prints only in verbose mode, and flushes at once so each line appears as it happens.
    static void Trace(const char* AFormat, ...) __attribute__((format(printf, 1, 2)))
    {
        if (!TSession::Verbose)
            return;
        va_list args;
        va_start(args, AFormat);
        std::vprintf(AFormat, args);
        va_end(args);
        std::fflush(stdout);
    }
};

// Carries what connect() returned to the connect callback: immediateFailure is set when the error
// was other than EINPROGRESS, error is its errno, and ioTimeout is passed on to RawStart().
struct TSession::TConnectRecord
{
    TSession* session;
    bool immediateFailure;
    int error;
    int ioTimeout;
};

void TSessionLayer::ConnectEventCallback(evutil_socket_t ASocket, short AFlags, void* ARecord)
{
    auto* record = static_cast<TSession::TConnectRecord*>(ARecord);
    TSession* session = record->session;
    // A copy is taken because the record is freed before the handler runs. connectRecord is
    // cleared so that the destructor does not free it again.
    const TSession::TConnectRecord copy = *record;
    session->connectRecord = nullptr;
    delete record;
    zlmapi::TSdkActivity::Progress();
    RunRaw(session, [&] {
        return session->ConnectEventHandler(ASocket, AFlags, copy.immediateFailure, copy.error, copy.ioTimeout);
    });
}

bool TSession::Verbose = false;

// Begin() here pairs with End() in the destructor; liveSessions follows the same pairs.
TSession::TSession()
{
    errorText[0] = 0;
    const int live = ++TSessionLayer::liveSessions;
    zlmapi::TSdkActivity::Begin();
    TSessionLayer::Trace("[V] %s:%d: zlmtcp2::TSession::%s(): <%p>/%d\n", sourceName, 144,
                         "zlmtcp2::TSession::TSession", static_cast<void*>(this), live);
}

TSession::~TSession()
{
    // With an easy handle, the socket belongs to the transfer, so only a raw session closes it
    // here.
    if (socket >= 0 && !easy) {
        shutdown(socket, SHUT_RDWR);
        ::close(socket);
        socket = -1;
    }
    // The handle leaves the multi handle before it goes to the pool, as GiveEasy() requires.
    if (TSessionLayer::multi && easy) {
        curl_multi_remove_handle(TSessionLayer::multi, easy);
        TSessionLayer::GiveEasy(easy);
        easy = nullptr;
    }
    // Once erased, FailTransfers() can no longer pick this session.
    TSessionLayer::curlSessions.erase(this);
    if (ioEvent) {
        event_free(ioEvent);
        ioEvent = nullptr;
    }
    // A connect still in progress must not call back into a destroyed session.
    if (connectEvent) {
        event_free(connectEvent);
        connectEvent = nullptr;
    }
    // Non-null only when the connect event never fired; that event was freed above, so its
    // callback cannot run afterwards.
    delete connectRecord;
    TSessionLayer::Trace("[V] %s:%d: zlmtcp2::TSession::%s(): <%p>/%d\n", sourceName, 175,
                         "zlmtcp2::TSession::~TSession", static_cast<void*>(this), TSessionLayer::liveSessions.load());
    // Decremented after the trace, so the trace counts this session as still live.
    --TSessionLayer::liveSessions;
    zlmapi::TSdkActivity::End();
}

void TSession::Init(event_base* ABase, evdns_base* AResolverBase)
{
    // Later calls only replace the resolver base; the event base, the multi handle and the timer
    // stay those of the first call.
    if (TSessionLayer::base) {
        TSessionLayer::resolverBase = AResolverBase;
        return;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TSessionLayer::multi = curl_multi_init();
    if (!TSessionLayer::multi)
        throw std::runtime_error(LayerError(89, "zlmtcp2::TSession::Init"));
    TSessionLayer::base = ABase;
    TSessionLayer::curlTimer = evtimer_new(ABase, &TSessionLayer::CurlTimerCallback, nullptr);
    curl_multi_setopt(TSessionLayer::multi, CURLMOPT_SOCKETFUNCTION, &TSessionLayer::CurlSocketCallback);
    // This makes the event base arrive as AUser in CurlSocketCallback().
    curl_multi_setopt(TSessionLayer::multi, CURLMOPT_SOCKETDATA, ABase);
    curl_multi_setopt(TSessionLayer::multi, CURLMOPT_TIMERFUNCTION, &TSessionLayer::CurlTimerSetCallback);
    curl_multi_setopt(TSessionLayer::multi, CURLMOPT_TIMERDATA, nullptr);
    TSessionLayer::resolverBase = AResolverBase;
}

event_base* TSession::EventBase()
{
    return TSessionLayer::base;
}

evdns_base* TSession::ResolverBase()
{
    return TSessionLayer::resolverBase;
}

CURLM* TSession::MultiHandle()
{
    return TSessionLayer::multi;
}

int TSession::LiveSessions()
{
    return TSessionLayer::liveSessions.load();
}

bool TSession::CurlTimerPending()
{
    return TSessionLayer::curlTimer && evtimer_pending(TSessionLayer::curlTimer, nullptr);
}

void TSession::SetTimeDivisor(int ADivisor)
{
    // Zero or a negative value falls back to 1, so no timeout is ever divided by zero.
    TSessionLayer::timeDivisor = ADivisor > 0 ? ADivisor : 1;
}

int TSession::TimeDivisor()
{
    return TSessionLayer::timeDivisor.load();
}

// Init() must have run first. When a raw connect already produced a socket, the transfer runs over
// that socket.
void TSession::CurlCreate(const std::string& AUrl, int ATimeout)
{
    errorText[0] = 0;
    if (!TSessionLayer::multi)
        throw std::runtime_error(LayerError(339, "zlmtcp2::TSession::CurlCreate"));
    easy = TSessionLayer::TakeEasy();
    if (!easy)
        throw std::runtime_error(LayerError(346, "zlmtcp2::TSession::CurlCreate"));
    connectTimeout = ConnectTimeoutSeconds;
    // A negative ATimeout takes the default. A value of 0 passes 0 to CURLOPT_TIMEOUT_MS, which
    // libcurl takes as no limit.
    transferTimeout = ATimeout >= 0 ? ATimeout : DefaultTransferTimeoutSeconds;
    curl_easy_setopt(easy, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TSessionLayer::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &TSessionLayer::ReadCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // CheckMultiInfo() finds the session again through this pointer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    // Device addresses are mostly numeric: libcurl's name cache would only grow with the
    // number of devices and be scanned whole on every transfer, so it is left off.
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Sockets are written with MSG_NOSIGNAL; without this libcurl would also swap the SIGPIPE
    // handler around every call, some twenty system calls per transfer.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ScaledMilliseconds(connectTimeout));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ScaledMilliseconds(transferTimeout));
    if (socket >= 0) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TSessionLayer::OpenSocketCallback);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &socket);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &TSessionLayer::SockOptCallback);
    }
    if (Verbose)
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    // Runs last, so a subclass can change any option set above.
    CurlSetOptions(AUrl, ATimeout);
}

void TSession::CurlSetOptions(const std::string&, int) {}

int TSession::CurlMultiAdd()
{
    const CURLMcode rc = curl_multi_add_handle(TSessionLayer::multi, easy);
    if (rc != CURLM_OK) {
        // On failure, the handle goes back to the pool and easy is cleared, so the destructor does
        // not remove it from the multi handle again; the session is not entered in curlSessions.
        TSessionLayer::GiveEasy(easy);
        easy = nullptr;
        throw std::runtime_error(LayerError(382, "zlmtcp2::TSession::CurlMultiAdd", curl_multi_strerror(rc)));
    }
    TSessionLayer::curlSessions.insert(this);
    return 0;
}

// The default sends the body to stdout; the raw path also calls this with each chunk it receives,
// passing the byte count as ASize.
size_t TSession::DataHandler(const char* AData, size_t ASize, size_t ACount)
{
    return std::fwrite(AData, ASize, ACount, stdout);
}

// Returning 0 tells libcurl that the upload body has ended.
size_t TSession::ReadHandler(char*, size_t, size_t)
{
    return 0;
}

void TSession::DoneHandler(const std::string& AText, int ACode)
{
    TSessionLayer::Trace("[V] %s:%d: zlmtcp2::TSession::%s(): %s => (%d) %s\n", sourceName, 832,
                         "zlmtcp2::TSession::DoneHandler", AText.c_str(), ACode, errorText);
}

void TSession::RawConnectHandler(const std::string& AAddress)
{
    TSessionLayer::Trace("[V] %s:%d: zlmtcp2::TSession::%s(): %s\n", sourceName, 837,
                         "zlmtcp2::TSession::RawConnectHandler", AAddress.c_str());
}

void TSession::SetErrorText(const std::string& AText)
{
    // Longer texts are cut to fit the buffer, and the buffer always ends in a terminator.
    const size_t length = std::min(AText.size(), sizeof errorText - 1);
    std::memcpy(errorText, AText.data(), length);
    errorText[length] = 0;
}

void TSession::SetSystemErrorText(int AError)
{
    char buffer[256];
    // Uses the GNU form, which returns the message pointer, possibly not into buffer.
    std::string text = strerror_r(AError, buffer, sizeof buffer);
    // For example, "Connection refused." becomes "Connection refused".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    SetErrorText(text);
}

// ---- raw TCP path ----

int TSession::Connect(const std::string& AHost, int APort, int AIoTimeout)
{
    // Without a resolver, AHost must already be dotted IPv4 text, since RawConnect() parses it
    // with inet_addr.
    if (!TSessionLayer::resolverBase)
        return RawConnect(AHost, APort, AIoTimeout);
    TSessionLayer::Trace("[V] Resolving -- %s\n", AHost.c_str());
    // The lookup may finish (and destroy this session) before Resolve returns.
    Resolve(AHost, APort, AIoTimeout);
    // On the resolver path, any failure is reported through DoneHandler, not through this result.
    return 0;
}

evdns_getaddrinfo_request* TSession::Resolve(const std::string& AHost, int APort, int AIoTimeout)
{
    // Kept so that a failed lookup can be repeated with the same request.
    hostName = AHost;
    port = APort;
    ioTimeoutRequest = AIoTimeout;
    evutil_addrinfo hints{};
    hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return evdns_getaddrinfo(TSessionLayer::resolverBase, hostName.c_str(), nullptr, &hints,
                             &TSessionLayer::ResolveCallback, this);
}

int TSession::ResolveHandler(int AError, evutil_addrinfo* AAddresses)
{
    if (AError != 0) {
        // With resolveAttempts at 3, the lookup runs three times before the failure is reported.
        if (--resolveAttempts > 0) {
            Resolve(hostName, port, ioTimeoutRequest);
            return 0;
        }
        TSessionLayer::Trace("[V] Failed -- %s\n", evutil_gai_strerror(AError));
        TSessionLayer::Trace("[V] Host is not available -- %s\n", hostText.c_str());
        SetErrorText(evutil_gai_strerror(AError));
        DoneHandler(hostText, -3);
        return -1;
    }
    bool started = false;
    // Only IPv4 entries are used, and only the first one whose text conversion succeeds; the loop
    // stops once a connect has started.
    for (evutil_addrinfo* entry = AAddresses; entry && !started; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET)
            continue;
        char text[128];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (!evutil_inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        resolvedAddress = text;
        TSessionLayer::Trace("[V] Connecting -- %s:%d\n", resolvedAddress.c_str(), portNumber);
        // A negative result means only that no socket could be made; connect errors arrive later
        // through the connect event.
        if (RawConnect(resolvedAddress, port, ioTimeoutRequest) < 0) {
            // No socket: nothing else will report this session.
            evutil_freeaddrinfo(AAddresses);
            SetSystemErrorText(errno);
            DoneHandler(hostText, -errno);
            return -1;
        }
        started = true;
    }
    if (AAddresses)
        evutil_freeaddrinfo(AAddresses);
    if (started)
        return 0;
    // Without an IPv4 address the session would otherwise vanish without a report.
    TSessionLayer::Trace("[V] Host is not available -- %s\n", hostText.c_str());
    SetErrorText(evutil_gai_strerror(EVUTIL_EAI_NODATA));
    DoneHandler(hostText, -3);
    return -1;
}

// Returns -1 only when socket() fails; every other outcome is reported later, from the loop.
int TSession::RawConnect(const std::string& AAddress, int APort, int AIoTimeout)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        TSessionLayer::Trace("[V] Error creating listening socket.\n");
        return -1;
    }
    socket = fd;
    evutil_make_socket_nonblocking(fd);
    connectStart = std::chrono::steady_clock::now();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = inet_addr(AAddress.c_str());
    target.sin_port = htons(static_cast<uint16_t>(APort));
    // An immediate connect starts reading at once, before this call returns.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        RawStart(AIoTimeout);
        RawConnectHandler(addressText);
        return 0;
    }
    const int error = errno;
    const bool inProgress = error == EINPROGRESS;
    connectRecord = new TConnectRecord{this, !inProgress, error, AIoTimeout};
    connectEvent =
        event_new(TSessionLayer::base, fd, EV_TIMEOUT | EV_WRITE, &TSessionLayer::ConnectEventCallback, connectRecord);
    if (inProgress) {
        const timeval tv = ScaledTimeval(ConnectTimeoutSeconds);
        event_add(connectEvent, &tv);
    } else {
        event_add(connectEvent, nullptr);
        // An immediate error is still reported from the loop: the event is made active with
        // EV_TIMEOUT, and ConnectEventHandler reads that, together with immediateFailure, as the
        // stored errno.
        event_active(connectEvent, EV_TIMEOUT, 0);
    }
    return 0;
}

int TSession::ConnectEventHandler(evutil_socket_t ASocket, short AFlags, bool AImmediateFailure, int AError,
                                  int AIoTimeout)
{
    // The connect event was added without EV_PERSIST, so after this one firing it is done and can
    // be freed.
    if (connectEvent) {
        event_free(connectEvent);
        connectEvent = nullptr;
    }
    if (AFlags & EV_TIMEOUT) {
        if (AImmediateFailure) {
            SetSystemErrorText(AError);
            DoneHandler(addressText, -AError);
        } else {
            // Whole seconds of a monotonic clock, rounded: the loop's coarse clock may fire the
            // time-out a few milliseconds before a full 5 s have passed on this one.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connectStart);
            // The text shows unscaled seconds. With divisor 1 and 4996 ms elapsed, 4.996 rounds to
            // 5 and gives "5000 milliseconds"; with divisor 10 and 500 ms elapsed, 500 × 10 / 1000
            // also gives 5.
            std::snprintf(errorText, sizeof errorText, "Connection timed out after %ld000 milliseconds",
                          std::lround(static_cast<double>(elapsed.count()) * TimeDivisor() / 1000.0));
            DoneHandler(addressText, -28);
        }
    } else {
        int pending = 0;
        socklen_t length = sizeof pending;
        // SO_ERROR holds the outcome of the non-blocking connect once the socket turns writable.
        const int rc = getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &pending, &length);
        if (rc == 0 && pending == 0) {
            RawStart(AIoTimeout);
            RawConnectHandler(addressText);
            return 0;
        }
        const int error = rc == 0 ? pending : errno;
        SetSystemErrorText(error);
        DoneHandler(addressText, -error);
    }
    // On any failure the socket is closed here, and the -1 makes RunRaw() delete the session.
    if (socket >= 0) {
        shutdown(socket, SHUT_RDWR);
        ::close(socket);
        socket = -1;
    }
    return -1;
}

int TSession::RawStart(int AIoTimeout)
{
    // A value of 0 takes the default. A negative value leaves out EV_TIMEOUT, so the session waits
    // for data with no time limit.
    if (AIoTimeout == 0)
        AIoTimeout = DefaultIoTimeoutSeconds;
    ioTimeout = AIoTimeout;
    if (ioEvent)
        event_free(ioEvent);
    // With EV_PERSIST, libevent re-arms the timeout after each firing, so it fires only after
    // ioTimeout seconds without data, not once per session.
    const short flags = EV_READ | EV_PERSIST | (AIoTimeout > 0 ? EV_TIMEOUT : 0);
    ioEvent = event_new(TSessionLayer::base, socket, flags, &TSessionLayer::RawEventCallback, this);
    if (AIoTimeout >= 1) {
        const timeval tv = ScaledTimeval(AIoTimeout);
        return event_add(ioEvent, &tv);
    }
    return event_add(ioEvent, nullptr);
}

int TSession::RawEventHandler(evutil_socket_t ASocket, short AFlags)
{
    // A read that ended the session stops here, so a timeout flag in the same call is not reported
    // a second time.
    if ((AFlags & EV_READ) && RawReadHandler(ASocket, AFlags) < 0)
        return -1;
    if (AFlags & EV_TIMEOUT)
        return RawTimeoutHandler(ASocket, AFlags);
    return 0;
}

int TSession::RawReadHandler(evutil_socket_t ASocket, short)
{
    int waiting = 0;
    // If ioctl fails, waiting stays 0 and a one-byte buffer is used.
    ioctl(ASocket, FIONREAD, &waiting);
    // At least one byte: a zero-length receive could not tell an orderly close from nothing.
    std::vector<char> buffer(static_cast<size_t>(std::max(waiting, 1)));
    const ssize_t received = recv(ASocket, buffer.data(), buffer.size(), 0);
    if (received > 0) {
        DataHandler(buffer.data(), static_cast<size_t>(received), 1);
        return 0;
    }
    // Transient errors keep the session; the next read event tries again.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    int code;
    // An orderly close reports code 1; any other receive error reports -2.
    if (received == 0) {
        code = 1;
        SetErrorText("Connection closed by remote host");
    } else {
        code = -2;
        SetErrorText("Select/poll event loop failed");
    }
    DoneHandler(addressText, code);
    return -1;
}

int TSession::RawTimeoutHandler(evutil_socket_t, short)
{
    // Three cases share this path: Close() set a code, Finish() asked to end, or ioTimeout passed
    // without data. Close() sets both flags, so its code wins. Every case ends the session.
    if (completionCodeSet) {
        DoneHandler(addressText, completionCode);
    } else if (closedOnRequest) {
        SetErrorText("Connection closed");
        DoneHandler(addressText, 0);
    } else {
        // ioTimeout is in unscaled seconds, so the text reads whole seconds even when the divisor
        // shortened the wait.
        std::snprintf(errorText, sizeof errorText, "Connection timed out after %d000 milliseconds", ioTimeout);
        DoneHandler(addressText, -1);
    }
    return -1;
}

// Returns what send() returns, which may be fewer bytes than ALength; the caller handles the rest.
int TSession::Send(const void* ABytes, size_t ALength)
{
    if (socket < 0 || !ABytes)
        return -1;
    // MSG_NOSIGNAL: a peer that has gone must give an error, not a signal that ends the program.
    return static_cast<int>(::send(socket, ABytes, ALength, MSG_NOSIGNAL));
}

int TSession::Send(const std::string& ABytes)
{
    return Send(ABytes.data(), ABytes.size());
}

void TSession::Close(int ACode, const std::string& AText)
{
    // Does nothing before RawStart() or after the socket was closed.
    if (socket < 0 || !ioEvent)
        return;
    // AText is cut to 255 characters before it goes into the error buffer.
    SetErrorText(AText.substr(0, 255));
    completionCode = ACode;
    completionCodeSet = true;
    Finish();
}

// The report and the delete happen from the loop, not inside the caller: activating the I/O event
// with EV_TIMEOUT leads to RawTimeoutHandler, which reports and returns -1.
void TSession::Finish()
{
    if (socket < 0)
        return;
    if (ioEvent) {
        closedOnRequest = true;
        event_active(ioEvent, EV_TIMEOUT, 0);
    }
}

} // namespace zlmtcp2
