/*
 * Wraps the device library's UDP search and setup send. Whenever the live count rises from 0 to 1,
 * the new object starts the library and installs four static forwarders in its notification table.
 * The library calls these on its own thread with the object as context, and they dispatch to the
 * virtual handlers, which return the atomic state to idle. Search and StartSend claim the state
 * from idle by compare-exchange, so a second operation while one runs gets -2; GetCount, GetDevice
 * and SetDevice also refuse while the state is busy. Found entries are library pointers collected
 * when a search ends and are read or written through the text helpers.
 */
#include "TUdpsCustom.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zlmapi {

namespace {

// Texts of the entry are zero-terminated within their width; read up to that zero.
std::string entryText(const char* AText, size_t AWidth)
{
    // memchr looks for the terminator only inside the width; a field with no zero yields all
    // AWidth bytes and is never read past its end.
    const void* end = std::memchr(AText, 0, AWidth);
    return std::string(AText, end ? static_cast<const char*>(end) - AText : AWidth);
}

// Deducing Width from the array keeps the read width in step with the field's declaration.
template<size_t Width>
std::string entryText(const char (&AText)[Width])
{
    return entryText(AText, Width);
}

// At most AMaxChars characters, the rest of the field zero, so the zero at AMaxChars is always there.
template<size_t Width>
void putText(char (&ATarget)[Width], const std::string& AText, size_t AMaxChars)
{
    // Taking Width - 1 as well keeps a terminator even if AMaxChars is too large; for example, a
    // 16-byte field, a cap of 15 and a 20-character text copy 15 bytes and zero the last byte.
    const size_t n = std::min({AText.size(), AMaxChars, Width - 1});
    std::memcpy(ATarget, AText.data(), n);
    std::memset(ATarget + n, 0, Width - n);
}

} // namespace

ZlmLock& TUdpsCustom::LibraryLock()
{
    static ZlmLock lock;
    static std::once_flag once;
    // call_once creates the lock exactly once, even when the first objects are constructed on
    // several threads at the same time.
    std::call_once(once, [] { zlmLockInit(&lock); });
    return lock;
}

int TUdpsCustom::LiveCount()
{
    zlmLockEnter(&LibraryLock());
    const int live = liveCount;
    zlmLockLeave(&LibraryLock());
    return live;
}

TUdpsCustom::TUdpsCustom(void* AInstance) : TSdkObject(AInstance)
{
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    // The table is fetched before the four entries are replaced, so the entries this code does not
    // set keep the library's values.
    if (++liveCount == 1) {
        zlmStartup();
        ZlmNotifyTable table{};
        zlmGetNotifyTable(&table);
        table.searchDone = &TUdpsCustom::ForwardSearchDone;
        table.setupDone = &TUdpsCustom::ForwardSetupDone;
        table.searchError = &TUdpsCustom::ForwardSearchError;
        table.setupError = &TUdpsCustom::ForwardSetupError;
        zlmSetNotifyTable(&table);
    }
    zlmLockLeave(&lock);
}

TUdpsCustom::~TUdpsCustom()
{
    zlmForget(this);
    ZlmLock& lock = LibraryLock();
    zlmLockEnter(&lock);
    // The count is lowered but the library is not shut down here; the next object created after
    // the count reaches zero calls zlmStartup again.
    --liveCount;
    zlmLockLeave(&lock);
}

void TUdpsCustom::ForwardSearchDone(void* AContext)
{
    // The context is the object pointer passed to zlmSearch, and a null context is ignored.
    if (!AContext)
        return;
    auto* self = static_cast<TUdpsCustom*>(AContext);
    // Results are collected before SearchDone sets the state to idle, so GetCount and GetDevice,
    // which refuse while busy, never see a half-filled list.
    self->CollectResults();
    self->SearchDone(self);
}

void TUdpsCustom::ForwardSetupDone(void* AContext)
{
    if (auto* self = static_cast<TUdpsCustom*>(AContext))
        self->SetupDone(self);
}

void TUdpsCustom::ForwardSearchError(void* AContext, const ZlmErrorRecord* ARecord)
{
    if (auto* self = static_cast<TUdpsCustom*>(AContext))
        self->SearchFailed(self, ARecord);
}

void TUdpsCustom::ForwardSetupError(void* AContext, const ZlmErrorRecord* ARecord)
{
    if (auto* self = static_cast<TUdpsCustom*>(AContext))
        self->SetupFailed(self, ARecord);
}

void TUdpsCustom::SearchDone(TUdpsCustom*)
{
    // Returning to idle is what allows GetCount, GetDevice, SetDevice and the next search or send
    // again.
    state = stIdle;
}

void TUdpsCustom::SetupDone(TUdpsCustom*)
{
    state = stIdle;
}

void TUdpsCustom::SearchFailed(TUdpsCustom*, const ZlmErrorRecord*)
{
    state = stIdle;
}

void TUdpsCustom::SetupFailed(TUdpsCustom*, const ZlmErrorRecord*)
{
    state = stIdle;
}

int TUdpsCustom::Configure(const std::string& AAddress, int ANumber, const std::string& AName)
{
    return zlmConfigure(AAddress.c_str(), ANumber, AName.c_str());
}

// The state turns busy before the library is asked: its notification may come on its own
// thread before zlmSearch has even returned.
int TUdpsCustom::Search()
{
    int expected = stIdle;
    // The compare-exchange makes the idle check and the claim a single step, so if two threads
    // call Search together only one starts and the other gets -2.
    if (!state.compare_exchange_strong(expected, stSearching))
        return -2;
    if (zlmSearch(searchParameter, this) == -1) {
        // Resetting the state on refusal keeps the object from staying busy after a start that
        // never began.
        state = stIdle;
        return -1;
    }
    return 0;
}

void TUdpsCustom::CollectResults()
{
    // A search without answers lists nothing: the previous search's entries belong to it and
    // are no longer the library's.
    const int found = zlmFoundCount();
    // For example, three answers after a previous list of five store three pointers and null slots
    // 3 onwards, giving a count of 3. No answers skip the loop and empty the list. At most
    // MaxDevices entries are kept, and a nonzero zlmNextEntry ends the loop early.
    int stored = 0;
    ZlmDeviceEntry* entry = nullptr;
    while (found > 0 && stored < MaxDevices && zlmNextEntry(&entry) == 0)
        entries[stored++] = entry;
    std::fill(entries + stored, entries + MaxDevices, nullptr);
    count = stored;
}

int TUdpsCustom::GetCount() const
{
    // While busy, -2 is returned in place of the count, because the list may be rewritten on the
    // library's thread.
    return state != stIdle ? -2 : count;
}

int TUdpsCustom::GetDevice(int AIndex, TUdpsDevice* ARecord) const
{
    if (state != stIdle)
        return -2;
    // ValidIndex checks against count, not MaxDevices, so only entries of the last search can be
    // reached.
    if (!ValidIndex(AIndex) || !ARecord)
        return -3;
    const ZlmDeviceEntry& e = *entries[AIndex];
    TUdpsDevice& d = *ARecord;
    d.name = entryText(e.name);
    d.text2 = entryText(e.text2);
    d.address = entryText(e.address);
    d.number1 = e.number1;
    d.settingText1 = entryText(e.settingText1);
    d.settingText2 = entryText(e.settingText2);
    d.settingText3 = entryText(e.settingText3);
    d.settingText4 = entryText(e.settingText4);
    d.flag1 = e.flag1;
    d.flag2 = e.flag2;
    d.flag3 = e.flag3;
    d.flag4 = e.flag4;
    d.flag5 = e.flag5;
    d.modelText = entryText(e.model);
    d.deviceType = e.deviceType;
    d.firmwareVersion = entryText(e.version);
    d.httpPort = e.httpPort;
    d.number2 = e.number2;
    d.number3 = e.number3;
    d.number4 = e.number4;
    d.number5 = e.number5;
    d.number6 = e.number6;
    d.number7 = e.number7;
    d.number8 = e.number8;
    d.number9 = e.number9;
    d.number10 = e.number10;
    d.number11 = e.number11;
    d.typeExtension = e.typeExtension;
    d.text3 = entryText(e.text3);
    d.text4 = entryText(e.text4);
    return 0;
}

int TUdpsCustom::SetDevice(int AIndex, const TUdpsDevice* ARecord)
{
    if (state != stIdle)
        return -2;
    if (!ValidIndex(AIndex) || !ARecord)
        return -3;
    ZlmDeviceEntry& e = *entries[AIndex];
    const TUdpsDevice& d = *ARecord;
    // Each limit is a character cap inside the field; putText also caps at the width minus one.
    putText(e.name, d.name, 99);
    putText(e.address, d.address, 15);
    putText(e.settingText1, d.settingText1, 15);
    putText(e.settingText2, d.settingText2, 15);
    putText(e.settingText3, d.settingText3, 15);
    putText(e.settingText4, d.settingText4, 15);
    // The casts narrow the values: number1 keeps its low 16 bits and each flag its low 8, so 65537
    // becomes 1.
    e.number1 = static_cast<uint16_t>(d.number1);
    e.flag1 = static_cast<uint8_t>(d.flag1);
    e.flag2 = static_cast<uint8_t>(d.flag2);
    e.flag3 = static_cast<uint8_t>(d.flag3);
    e.flag4 = static_cast<uint8_t>(d.flag4);
    return 0;
}

int TUdpsCustom::StartSend(int AIndex)
{
    int expected = stIdle;
    // StartSend does not check the index itself; SendSetup validates it through SetDevice, and
    // SendCommand validates it directly.
    if (!state.compare_exchange_strong(expected, stSettingUp))
        return -2;
    if (zlmSendSetup(entries[AIndex], searchParameter, this) == -1) {
        state = stIdle;
        return -1;
    }
    return 0;
}

int TUdpsCustom::SendSetup(int AIndex, const TUdpsDevice* ARecord)
{
    // A -2 or -3 from SetDevice is returned unchanged before any send is claimed.
    const int written = SetDevice(AIndex, ARecord);
    if (written != 0)
        return written;
    return StartSend(AIndex);
}

int TUdpsCustom::SendSetupEx(int AIndex, const TUdpsDevice* ARecord, int AValue1, int AValue2, int AValue3, int AValue4)
{
    // The options reach the library even when the send that follows is refused as busy or out of
    // range.
    zlmSetOptions(AValue1, AValue2, AValue3, AValue4);
    return SendSetup(AIndex, ARecord);
}

int TUdpsCustom::SendCommand(int AIndex)
{
    // The busy and index checks run before the command byte is written, so an early refusal leaves
    // the entry untouched.
    if (state != stIdle)
        return -2;
    if (!ValidIndex(AIndex))
        return -3;
    // The library copies the entry when the send starts, so the byte can go back at once.
    entries[AIndex]->command = 1;
    const int result = StartSend(AIndex);
    // The byte is reset whatever StartSend returned, so a later SendSetup of the same entry goes
    // out with command 0.
    entries[AIndex]->command = 0;
    return result;
}

} // namespace zlmapi
