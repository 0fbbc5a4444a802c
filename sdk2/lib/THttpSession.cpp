/*
 * Gives each XML client session its owner pointer, device address and reply status, and keeps a
 * process-wide count of live sessions that the dispatcher budgets against. A session started from
 * memory runs once from a zero-delay loop timer and then deletes itself. Its destructor lowers the
 * count and wakes the dispatcher.
 */
#include "THttpSession.h"

#include "TIoXml2.h"

#include <event2/event.h>

namespace zlmapi {

THttpSession::THttpSession(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath)
    : host(AHost), port(APort)
{
    {
        std::lock_guard<std::recursive_mutex> lock(sessionLock);
        owner = AOwner;
    }
    ++count;
    addressText = "http://" + host + ":" + std::to_string(port) + APath;
}

THttpSession::~THttpSession()
{
    if (timerEvent)
        event_free(timerEvent);
    // The count drops before DispatchSoon, so the dispatcher's budget (MaxTransfers minus Count())
    // already includes the slot this session frees.
    --count;
    TIoXml2::DispatchSoon(); // a transfer slot is free
}

void THttpSession::DoneHandler(const std::string& AText, int ACode)
{
    TSession::DoneHandler(AText, ACode);
    long status = 0;
    if (EasyHandle())
        curl_easy_getinfo(EasyHandle(), CURLINFO_RESPONSE_CODE, &status);
    httpStatus = status;
}

void THttpSession::StartFromMemory(const std::string& AText)
{
    sourceText = AText;
    timerEvent = evtimer_new(
        EventBase(),
        [](evutil_socket_t, short, void* ASession) {
            auto* session = static_cast<THttpSession*>(ASession);
            try {
                session->RunFromMemory();
            } catch (...) {
                // Like a failing transfer callback: the session ends and the loop goes on.
            }
            // The session owns itself here: it is deleted after the replay, whether RunFromMemory
            // returned or threw.
            delete session;
        },
        this);
    const timeval now{0, 0};
    evtimer_add(timerEvent, &now);
}

TIoXml2* THttpSession::Owner() const
{
    std::lock_guard<std::recursive_mutex> lock(sessionLock);
    return owner;
}

void THttpSession::DetachOwner()
{
    std::lock_guard<std::recursive_mutex> lock(sessionLock);
    owner = nullptr;
}

int THttpSession::Count()
{
    return count.load();
}

} // namespace zlmapi
