#pragma once

#include "TEventSlot.h"
#include "TSdkErrorEventArgs.h"
#include "TSdkSimpleEventArgs.h"
#include "TUdpsCustom.h"

#include <cstdint>

namespace zlmapi {

class TMessageWindow;

// The UDP search with events. The library's notifications arrive on its own thread; they are
// carried to the thread that made the first TUdps (the GUI thread) as messages of the
// "TUdpsWndClass" window, delivered by the loop the SDK's layer initialisation attached.
// OnSearchStart, and OnError for a refused start, are raised inside the calling operation.
//
//   udps->Configure("127.0.0.1", 9999, "Zlm-Zevuroda");
//   udps->OnSearchDone = new EventHandler<TMainWindow, TSdkSimpleEventArgs>(this, &TMainWindow::OnSearchDone);
class TUdps : public TUdpsCustom
{
public:
    enum TMessage : unsigned {
        msgSearchDone = 1024,
        msgSetupDone = 1025,
        msgSearchError = 1026,
        msgSetupError = 1027,
    };

    // Pause between the end of a search or setup send and its event; later messages of the
    // thread wait behind it, so the order is kept, and the loop is not blocked meanwhile.
    static constexpr int DeliveryPauseMs = 200;

    explicit TUdps(void* AInstance);
    ~TUdps() override;

    void SearchDone(TUdpsCustom* ASender) override;
    void SetupDone(TUdpsCustom* ASender) override;
    void SearchFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord) override;
    void SetupFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord) override;
    int Search() override;
    int SendSetup(int AIndex, const TUdpsDevice* ARecord) override;
    int SendCommand(int AIndex) override;

    // Whether the message window of the class exists (from the first TUdps to the last).
    static bool WindowExists();

    TEventSlot<TSdkSimpleEventArgs> OnSearchStart;
    TEventSlot<TSdkSimpleEventArgs> OnSearchDone;
    TEventSlot<TSdkSimpleEventArgs> OnSetupStart;
    TEventSlot<TSdkSimpleEventArgs> OnSetupDone;
    TEventSlot<TSdkErrorEventArgs> OnError;

private:
    static void WindowProcedure(TMessageWindow& AWindow, unsigned AMessage, void* AWParam, intptr_t ALParam);
    static void DiscardMessage(unsigned AMessage, intptr_t ALParam);

    void HandleMessage(unsigned AMessage, intptr_t ALParam);
    void Post(unsigned AMessage, intptr_t ALParam, int ADelayMs);
    void RaiseSimple(const TEventSlot<TSdkSimpleEventArgs>& ASlot);
    void RaiseError(int AKind, const ZlmErrorRecord& ARecord);
    void RaiseLastError(int AKind);

    // Guarded by the library lock.
    static inline TMessageWindow* window = nullptr;
    static inline int liveUdps = 0;
};

} // namespace zlmapi
