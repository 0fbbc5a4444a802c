/*
 * Adds events to the UDP search by carrying the library's notifications, which arrive on the
 * library's thread, as messages to one window shared by every TUdps; they are raised as events
 * when the window's loop delivers them. The first object creates the window and the last deletes
 * it, both under the library lock. Each object stays in the window's live set while it exists, so
 * messages for a destroyed object are dropped. Error records are copied to the heap for their
 * message, and either HandleMessage or DiscardMessage deletes the copy. Start events and refusals
 * are raised directly inside the calling operation.
 */
#include "TUdps.h"

#include "Session2.h"
#include "TMessageWindow.h"

#include <cstring>
#include <memory>

namespace zlmapi {

TUdps::TUdps(void* AInstance) : TUdpsCustom(AInstance)
{
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    // The window takes the range msgSearchDone to msgSetupError and uses a live set, so only these
    // four messages, and only for live objects, reach WindowProcedure.
    if (!window)
        window =
            new TMessageWindow(msgSearchDone, msgSetupError, &TUdps::WindowProcedure, &TUdps::DiscardMessage, true);
    // liveUdps counts the objects sharing the window and is kept apart from the base class's
    // liveCount.
    ++liveUdps;
    window->AddLive(this);
    zlmLockLeave(&lock);
}

TUdps::~TUdps()
{
    // The library stops calling this object before any part of it goes; a message already
    // posted for it is dropped by the window's live set.
    zlmForget(this);
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    window->RemoveLive(this);
    // The last object deletes the window; the next TUdps then creates a new one on the thread of
    // its constructor.
    if (--liveUdps == 0) {
        delete window;
        window = nullptr;
    }
    zlmLockLeave(&lock);
    OnError = nullptr;
    OnSetupDone = nullptr;
    OnSetupStart = nullptr;
    OnSearchDone = nullptr;
    OnSearchStart = nullptr;
}

bool TUdps::WindowExists()
{
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    const bool exists = window != nullptr;
    zlmLockLeave(&lock);
    return exists;
}

void TUdps::Post(unsigned AMessage, intptr_t ALParam, int ADelayMs)
{
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    // Posting under the library lock stops the last destructor from deleting the window during the
    // call; the object itself travels as wParam, which the live set checks on delivery.
    const bool posted = window && window->Post(AMessage, this, ALParam, ADelayMs);
    zlmLockLeave(&lock);
    // When there is no window or the post fails, the payload is freed here, so an error copy is
    // not left behind.
    if (!posted)
        DiscardMessage(AMessage, ALParam);
}

void TUdps::SearchDone(TUdpsCustom* ASender)
{
    TUdpsCustom::SearchDone(ASender);
    // The delay is DeliveryPauseMs divided by the session's time divisor, using integer division;
    // for example, a divisor of 1 gives 200 ms and a divisor of 10 gives 20 ms.
    Post(msgSearchDone, 0, DeliveryPauseMs / zlmtcp2::TSession::TimeDivisor());
}

void TUdps::SetupDone(TUdpsCustom* ASender)
{
    TUdpsCustom::SetupDone(ASender);
    Post(msgSetupDone, 0, DeliveryPauseMs / zlmtcp2::TSession::TimeDivisor());
}

// The library's record lives only during its call: the message carries a copy.
void TUdps::SearchFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord)
{
    // A null record is replaced by a value-initialised one, so every error message carries a
    // record to free.
    auto* copy = new ZlmErrorRecord(ARecord ? *ARecord : ZlmErrorRecord{});
    TUdpsCustom::SearchFailed(ASender, ARecord);
    Post(msgSearchError, reinterpret_cast<intptr_t>(copy), 0);
}

void TUdps::SetupFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord)
{
    auto* copy = new ZlmErrorRecord(ARecord ? *ARecord : ZlmErrorRecord{});
    TUdpsCustom::SetupFailed(ASender, ARecord);
    Post(msgSetupError, reinterpret_cast<intptr_t>(copy), 0);
}

int TUdps::Search()
{
    const int result = TUdpsCustom::Search();
    // A return of -1 raises OnError with kind 0 from the library's last error, -2 (busy) raises
    // nothing, and 0 raises OnSearchStart on the calling thread.
    if (result == -1)
        RaiseLastError(0);
    else if (result == 0)
        RaiseSimple(OnSearchStart);
    return result;
}

int TUdps::SendSetup(int AIndex, const TUdpsDevice* ARecord)
{
    const int result = TUdpsCustom::SendSetup(AIndex, ARecord);
    if (result == -1)
        RaiseLastError(1);
    else if (result == 0)
        RaiseSimple(OnSetupStart);
    return result;
}

int TUdps::SendCommand(int AIndex)
{
    const int result = TUdpsCustom::SendCommand(AIndex);
    // A command is reported through the setup events with kind 1, the same as SendSetup.
    if (result == -1)
        RaiseLastError(1);
    else if (result == 0)
        RaiseSimple(OnSetupStart);
    return result;
}

void TUdps::WindowProcedure(TMessageWindow&, unsigned AMessage, void* AWParam, intptr_t ALParam)
{
    // The window has checked the range, the null wParam and that the object is still live.
    static_cast<TUdps*>(AWParam)->HandleMessage(AMessage, ALParam);
}

void TUdps::DiscardMessage(unsigned AMessage, intptr_t ALParam)
{
    // Only the error messages own a payload; the done messages carry lParam 0 and have nothing to
    // free.
    if (AMessage == msgSearchError || AMessage == msgSetupError)
        delete reinterpret_cast<ZlmErrorRecord*>(ALParam);
}

void TUdps::HandleMessage(unsigned AMessage, intptr_t ALParam)
{
    switch (AMessage) {
    case msgSearchDone:
        RaiseSimple(OnSearchDone);
        break;
    case msgSetupDone:
        RaiseSimple(OnSetupDone);
        break;
    case msgSearchError:
    case msgSetupError: {
        // The unique_ptr frees the copy on every path, including when no OnError handler is set.
        std::unique_ptr<ZlmErrorRecord> record(reinterpret_cast<ZlmErrorRecord*>(ALParam));
        if (OnError && record)
            RaiseError(AMessage == msgSearchError ? 0 : 1, *record);
        break;
    }
    default:
        break;
    }
}

void TUdps::RaiseSimple(const TEventSlot<TSdkSimpleEventArgs>& ASlot)
{
    TSdkSimpleEventArgs args;
    args.sender = this;
    ASlot.Raise(args);
}

void TUdps::RaiseError(int AKind, const ZlmErrorRecord& ARecord)
{
    TSdkErrorEventArgs args;
    args.sender = this;
    args.kind = AKind;
    args.code = ARecord.code;
    // The library's systemError goes to subCode, and extra is always 0 for this class.
    args.subCode = ARecord.systemError;
    // strnlen limits each copy to its array, so a record without a terminator still produces a
    // bounded string.
    args.message.assign(ARecord.message, strnlen(ARecord.message, sizeof ARecord.message));
    args.detail.assign(ARecord.detail, strnlen(ARecord.detail, sizeof ARecord.detail));
    args.extra = 0;
    OnError.Raise(args);
}

// The library's record is only fetched when someone listens.
void TUdps::RaiseLastError(int AKind)
{
    if (!OnError)
        return;
    ZlmErrorRecord record{};
    zlmGetLastError(&record);
    RaiseError(AKind, record);
}

} // namespace zlmapi
