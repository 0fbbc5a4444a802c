#pragma once

#include "TSdkObject.h"
#include "TUdpsDevice.h"
#include "zlmapi.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zlmapi {

// Starts UDP searches and setup sends in the device library and keeps the list of found
// devices. The library reports back on a thread of its own through the virtual operations
// below; this class only turns the state back to idle there.
//
// Return codes: 0 done or started, -1 refused by the library, -2 busy (state not idle),
// -3 index out of range.
class TUdpsCustom : public TSdkObject
{
public:
    enum TState { stIdle = 0, stSearching = 1, stSettingUp = 2 };

    static constexpr int MaxDevices = 1000;

    explicit TUdpsCustom(void* AInstance);
    TUdpsCustom(const TUdpsCustom&) = delete;
    TUdpsCustom& operator=(const TUdpsCustom&) = delete;

    // Called by the library, on its thread, with this object as sender.
    virtual void SearchDone(TUdpsCustom* ASender);
    virtual void SetupDone(TUdpsCustom* ASender);
    virtual void SearchFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord);
    virtual void SetupFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord);
    virtual ~TUdpsCustom();
    virtual int Search();
    virtual int SendSetup(int AIndex, const TUdpsDevice* ARecord);
    // The four values go to the library's option call first; their meaning is the devices'.
    virtual int SendSetupEx(int AIndex, const TUdpsDevice* ARecord, int AValue1, int AValue2, int AValue3, int AValue4);
    virtual int SendCommand(int AIndex);

    // AAddress: one unicast target every search also asks; ANumber: the devices' UDP port;
    // AName: the application name carried by the search request.
    int Configure(const std::string& AAddress, int ANumber, const std::string& AName);

    int GetCount() const;
    // Copies every field of the library entry into ARecord.
    int GetDevice(int AIndex, TUdpsDevice* ARecord) const;
    // Writes the settable fields into the library entry: name up to 99 characters, address and
    // the setting texts up to 15, number 1 and flags 1 to 4.
    int SetDevice(int AIndex, const TUdpsDevice* ARecord);

    // Runs on the library's thread when a search has finished: takes over the library's entries.
    void CollectResults();

    int State() const { return state; }
    int SearchParameter() const { return searchParameter; }

    // Live objects in the process (guarded by the library lock).
    static int LiveCount();

protected:
    // The process-wide lock of the library; made by the first object, kept for the process.
    static ZlmLock& LibraryLock();

    std::atomic<int> state{stIdle};
    int count = 0;
    ZlmDeviceEntry* entries[MaxDevices] = {};
    int searchParameter = 1;

private:
    static void ForwardSearchDone(void* AContext);
    static void ForwardSetupDone(void* AContext);
    static void ForwardSearchError(void* AContext, const ZlmErrorRecord* ARecord);
    static void ForwardSetupError(void* AContext, const ZlmErrorRecord* ARecord);

    bool ValidIndex(int AIndex) const { return AIndex >= 0 && AIndex < count; }
    int StartSend(int AIndex);

    static inline int liveCount = 0;
};

} // namespace zlmapi
