// The C entry points of the device library; the work is done by TSearchEngine.

#include "zlmapi.h"

#include "TSearchEngine.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

using zlmapi::TSearchEngine;

// These asserts pin the structs to the byte layout the header documents. If a field in zlmapi.h is
// added, resized or reordered, the build stops instead of shifting what the SDK reads.
static_assert(sizeof(ZlmLock) == 24, "lock object");
static_assert(sizeof(ZlmDeviceEntry) == ZLM_DEVICE_ENTRY_SIZE, "device entry");
static_assert(sizeof(ZlmErrorRecord) == ZLM_ERROR_RECORD_SIZE, "error record");
// Checking each field's offset, not just the total size, also catches two swapped fields of equal
// width. For example, settingText2 must sit at 168, after settingText4 at 152.
static_assert(offsetof(ZlmDeviceEntry, name) == 4 && offsetof(ZlmDeviceEntry, address) == 104 &&
                  offsetof(ZlmDeviceEntry, settingText1) == 120 && offsetof(ZlmDeviceEntry, settingText3) == 136 &&
                  offsetof(ZlmDeviceEntry, settingText4) == 152 && offsetof(ZlmDeviceEntry, settingText2) == 168 &&
                  offsetof(ZlmDeviceEntry, version) == 184 && offsetof(ZlmDeviceEntry, model) == 212 &&
                  offsetof(ZlmDeviceEntry, number6) == 313 && offsetof(ZlmDeviceEntry, number2) == 314 &&
                  offsetof(ZlmDeviceEntry, number7) == 318 && offsetof(ZlmDeviceEntry, number8) == 319 &&
                  offsetof(ZlmDeviceEntry, text2) == 320 && offsetof(ZlmDeviceEntry, number9) == 338 &&
                  offsetof(ZlmDeviceEntry, number5) == 339 && offsetof(ZlmDeviceEntry, flag3) == 340 &&
                  offsetof(ZlmDeviceEntry, flag1) == 341 && offsetof(ZlmDeviceEntry, flag2) == 342 &&
                  offsetof(ZlmDeviceEntry, flag5) == 343 && offsetof(ZlmDeviceEntry, flag4) == 344 &&
                  offsetof(ZlmDeviceEntry, command) == 345 && offsetof(ZlmDeviceEntry, deviceType) == 350 &&
                  offsetof(ZlmDeviceEntry, number4) == 352 && offsetof(ZlmDeviceEntry, number3) == 353 &&
                  offsetof(ZlmDeviceEntry, number11) == 364 && offsetof(ZlmDeviceEntry, number10) == 366 &&
                  offsetof(ZlmDeviceEntry, typeExtension) == 367 && offsetof(ZlmDeviceEntry, text3) == 368 &&
                  offsetof(ZlmDeviceEntry, text4) == 386,
              "device entry offsets");
// The same pinning applies to the error record: code at 4, detail at 8 and message at 112, giving
// 216 bytes.
static_assert(offsetof(ZlmErrorRecord, code) == 4 && offsetof(ZlmErrorRecord, detail) == 8 &&
                  offsetof(ZlmErrorRecord, message) == 112,
              "error record offsets");

namespace {

// The lock object holds a pointer to the mutex and a mark that tells a prepared lock from
// stray bytes. A prepared lock lives as long as the process, as the SDK expects.
constexpr uint64_t LockMark = 0x5a4c4d4c4f434b31ull;

// Reads back what zlmLockInit stored: the mutex pointer in the first word and the mark in the
// second. Bytes that were never prepared lack the mark and give null, so enter and leave return -1
// instead of using a stray pointer. memcpy moves the pointer in and out of the uint64_t word
// without a pointer cast.
std::recursive_mutex* lockOf(ZlmLock* ALock)
{
    if (!ALock || ALock->opaque[1] != LockMark)
        return nullptr;
    std::recursive_mutex* mutex;
    std::memcpy(&mutex, &ALock->opaque[0], sizeof mutex);
    return mutex;
}

} // namespace

extern "C" {

// Each call allocates a new recursive mutex, which nothing in this file destroys.
int zlmLockInit(ZlmLock* lock)
{
    if (!lock)
        return -1;
    auto* mutex = new (std::nothrow) std::recursive_mutex;
    if (!mutex)
        return -1;
    // Clearing first leaves the third word zero and removes any old contents before the pointer
    // and the mark are written.
    std::memset(lock, 0, sizeof *lock);
    std::memcpy(&lock->opaque[0], &mutex, sizeof mutex);
    lock->opaque[1] = LockMark;
    return 0;
}

int zlmLockEnter(ZlmLock* lock)
{
    std::recursive_mutex* mutex = lockOf(lock);
    if (!mutex)
        return -1;
    // The mutex is recursive, so a thread that already holds it may enter again, and each enter
    // needs its own matching leave.
    mutex->lock();
    return 0;
}

int zlmLockLeave(ZlmLock* lock)
{
    std::recursive_mutex* mutex = lockOf(lock);
    if (!mutex)
        return -1;
    mutex->unlock();
    return 0;
}

// From here on, every entry point forwards to the single TSearchEngine instance and returns its
// result unchanged. No arguments are checked here, so null pointers and ranges are left to the
// engine.
int zlmStartup(void)
{
    return TSearchEngine::Instance().Startup();
}

int zlmGetNotifyTable(ZlmNotifyTable* table)
{
    return TSearchEngine::Instance().GetTable(table);
}

int zlmSetNotifyTable(const ZlmNotifyTable* table)
{
    return TSearchEngine::Instance().SetTable(table);
}

int zlmSearch(int parameter, void* context)
{
    return TSearchEngine::Instance().Search(parameter, context);
}

int zlmFoundCount(void)
{
    return TSearchEngine::Instance().FoundCount();
}

int zlmNextEntry(ZlmDeviceEntry** entry)
{
    return TSearchEngine::Instance().NextEntry(entry);
}

int zlmSendSetup(ZlmDeviceEntry* entry, int parameter, void* context)
{
    return TSearchEngine::Instance().SendSetup(entry, parameter, context);
}

int zlmGetLastError(ZlmErrorRecord* error)
{
    return TSearchEngine::Instance().LastError(error);
}

int zlmConfigure(const char* address, int number, const char* name)
{
    return TSearchEngine::Instance().Configure(address, number, name);
}

int zlmSetOptions(int value1, int value2, int value3, int value4)
{
    return TSearchEngine::Instance().SetOptions(value1, value2, value3, value4);
}

int zlmForget(void* context)
{
    return TSearchEngine::Instance().Forget(context);
}

int zlmSetSearchWindow(int milliseconds)
{
    return TSearchEngine::Instance().SetSearchWindow(milliseconds);
}

int zlmSetSearchTargets(const char* list)
{
    return TSearchEngine::Instance().SetSearchTargets(list);
}

int zlmSetSetupTimeout(int milliseconds)
{
    return TSearchEngine::Instance().SetSetupTimeout(milliseconds);
}

} // extern "C"
