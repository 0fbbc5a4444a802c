#pragma once

// The device library: UDP search for devices and the setup send, behind a plain C interface.
//
// Every call keeps the ordinal under which the SDK has always imported it; ZLMAPI_ORDINALS
// below is the table from ordinal to name. Calls 201..203 are additions of this library and
// have no counterpart in older builds. The datagrams are described in docs/udp-search-protocol.md.
//
// Notifications (see ZlmNotifyTable) arrive on a thread of the library, never inside the call
// that started the work.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZLMAPI_EXPORT __attribute__((visibility("default")))
#else
#define ZLMAPI_EXPORT
#endif

// The lock object of ordinals 11..13: 24 bytes the caller owns, opaque to it. The lock is
// recursive, like the critical sections the SDK grew up with.
typedef struct ZlmLock
{
    uint64_t opaque[3];
} ZlmLock;

// One found device, 512 bytes, laid out byte for byte as the SDK reads it. 16-bit numbers are
// little-endian on the wire and in host order here. Texts are zero-terminated within their width.
// The reserved bytes are carried unchanged.
typedef struct ZlmDeviceEntry
{
    uint16_t number1;        //   0
    uint16_t httpPort;       //   2
    char name[100];          //   4
    char address[16];        // 104, dotted IPv4
    char settingText1[16];   // 120
    char settingText3[16];   // 136
    char settingText4[16];   // 152
    char settingText2[16];   // 168
    char version[28];        // 184, dotted firmware version
    char model[101];         // 212
    uint8_t number6;         // 313
    uint16_t number2;        // 314
    uint8_t reserved316[2];  // 316
    uint8_t number7;         // 318
    uint8_t number8;         // 319
    char text2[18];          // 320
    uint8_t number9;         // 338
    uint8_t number5;         // 339
    uint8_t flag3;           // 340
    uint8_t flag1;           // 341
    uint8_t flag2;           // 342
    uint8_t flag5;           // 343
    uint8_t flag4;           // 344
    uint8_t command;         // 345, non-zero in a setup datagram that carries a command
    uint8_t reserved346[4];  // 346
    uint16_t deviceType;     // 350
    uint8_t number4;         // 352
    uint8_t number3;         // 353
    uint8_t reserved354[10]; // 354
    uint16_t number11;       // 364
    uint8_t number10;        // 366
    uint8_t typeExtension;   // 367, the device type's ten-thousands
    char text3[18];          // 368
    char text4[126];         // 386
} ZlmDeviceEntry;

#define ZLM_DEVICE_ENTRY_SIZE 512

// The error record handed to the error notifications and filled by zlmGetLastError: 216 bytes.
typedef struct ZlmErrorRecord
{
    int32_t systemError; //   0, the errno behind the failure, 0 when there is none
    int32_t code;        //   4, one of ZLM_ERROR_*
    char detail[104];    //   8, what was involved, e.g. the target "192.0.2.255:9999"
    char message[104];   // 112, the text shown to the user
} ZlmErrorRecord;

#define ZLM_ERROR_RECORD_SIZE 216

enum {
    ZLM_ERROR_NONE = 0,
    ZLM_ERROR_NOT_STARTED = 1,   // zlmStartup was not called
    ZLM_ERROR_BUSY = 2,          // the context already has a search or setup send running
    ZLM_ERROR_BAD_TARGETS = 3,   // the target list cannot be read
    ZLM_ERROR_NO_TARGETS = 4,    // nothing to send the search to
    ZLM_ERROR_SOCKET = 5,        // no usable UDP socket
    ZLM_ERROR_SEND = 6,          // the datagram could not be sent to any target
    ZLM_ERROR_UNKNOWN_ENTRY = 7, // the entry is not one the library handed out
    ZLM_ERROR_NO_ANSWER = 8,     // the device did not acknowledge the setup send
    ZLM_ERROR_REFUSED = 9,       // the device answered the setup send with an error
    ZLM_ERROR_RESOLVE = 10,      // no target name could be resolved
    ZLM_ERROR_THREAD = 11        // no thread or wake-up channel for the work
};

// The four notifications, in table order. The context is the one given to the call that
// started the work. The error record is valid only during the call.
typedef void (*ZlmNotifyProc)(void* context);
typedef void (*ZlmErrorProc)(void* context, const ZlmErrorRecord* error);

typedef struct ZlmNotifyTable
{
    ZlmNotifyProc searchDone;
    ZlmNotifyProc setupDone;
    ZlmErrorProc searchError;
    ZlmErrorProc setupError;
} ZlmNotifyTable;

// Default UDP port on which devices listen for searches and setup sends.
#define ZLM_DEFAULT_SEARCH_PORT 9999
// Default time a search collects answers, in milliseconds.
#define ZLM_DEFAULT_SEARCH_WINDOW_MS 3000
// Default time a setup send waits for the device's acknowledgement, in milliseconds.
#define ZLM_DEFAULT_SETUP_TIMEOUT_MS 3000

// 11: prepares a lock object. Returns 0, or -1 for a null pointer.
ZLMAPI_EXPORT int zlmLockInit(ZlmLock* lock);
// 12 / 13: acquires / releases a prepared lock. Return 0, or -1 for a lock never prepared.
ZLMAPI_EXPORT int zlmLockEnter(ZlmLock* lock);
ZLMAPI_EXPORT int zlmLockLeave(ZlmLock* lock);

// 110: start-up; further calls do nothing. Returns 0.
ZLMAPI_EXPORT int zlmStartup(void);
// 105: copies the notification table in force into *table (entries that do nothing at first).
ZLMAPI_EXPORT int zlmGetNotifyTable(ZlmNotifyTable* table);
// 104: installs a notification table; null entries do nothing.
ZLMAPI_EXPORT int zlmSetNotifyTable(const ZlmNotifyTable* table);

// 114: starts a search for the context. Returns -1 when refused (zlmGetLastError tells why),
// 0 when started; it ends in searchDone or searchError for that context.
ZLMAPI_EXPORT int zlmSearch(int parameter, void* context);
// 107: the number of devices found by the search being reported; restarts the walk of zlmNextEntry.
// Called outside a searchDone notification it reports the search that ended last.
ZLMAPI_EXPORT int zlmFoundCount(void);
// 111: stores the next found entry in *entry and returns 0, or returns 1 when none is left.
// Entries stay valid until the next search of the same context ends or zlmForget(context).
ZLMAPI_EXPORT int zlmNextEntry(ZlmDeviceEntry** entry);

// 119: sends the entry (one of those handed out) back to its device. Returns -1 when refused,
// 0 when started; it ends in setupDone or setupError.
ZLMAPI_EXPORT int zlmSendSetup(ZlmDeviceEntry* entry, int parameter, void* context);
// 108: the record of the last refusal on the calling thread.
ZLMAPI_EXPORT int zlmGetLastError(ZlmErrorRecord* error);

// 116: address is one unicast target every search also queries (null or empty for none),
// number the UDP port devices listen on (ZLM_DEFAULT_SEARCH_PORT when not positive), name the
// application name carried in the search request.
ZLMAPI_EXPORT int zlmConfigure(const char* address, int number, const char* name);
// 117: four values carried by the next setup send, then cleared.
ZLMAPI_EXPORT int zlmSetOptions(int value1, int value2, int value3, int value4);
// 106: the context goes away: waits for a notification to it that is running on another
// thread, drops its running work and frees its entries. No notification reaches it afterwards.
ZLMAPI_EXPORT int zlmForget(void* context);

// 201: how long a search collects answers; 0 or less restores the default. The environment
// variable ZLM_SEARCH_WINDOW_MS, read at zlmStartup, sets the starting value.
ZLMAPI_EXPORT int zlmSetSearchWindow(int milliseconds);
// 202: "host[:port],..." replaces the search targets (broadcast on every interface that can,
// plus the unicast target of zlmConfigure); null or empty restores them. The environment
// variable ZLM_SEARCH_TARGETS, read at every search, does the same when no list was set here.
// Returns -1 for a list that cannot be read, which is then not taken.
ZLMAPI_EXPORT int zlmSetSearchTargets(const char* list);
// 203: how long a setup send waits for the acknowledgement; 0 or less restores the default.
ZLMAPI_EXPORT int zlmSetSetupTimeout(int milliseconds);

// Ordinal -> name, e.g. for a loader that still imports by number.
#define ZLMAPI_ORDINALS(X)                                                                                             \
    X(11, zlmLockInit)                                                                                                 \
    X(12, zlmLockEnter)                                                                                                \
    X(13, zlmLockLeave)                                                                                                \
    X(104, zlmSetNotifyTable)                                                                                          \
    X(105, zlmGetNotifyTable)                                                                                          \
    X(106, zlmForget)                                                                                                  \
    X(107, zlmFoundCount)                                                                                              \
    X(108, zlmGetLastError)                                                                                            \
    X(110, zlmStartup)                                                                                                 \
    X(111, zlmNextEntry)                                                                                               \
    X(114, zlmSearch)                                                                                                  \
    X(116, zlmConfigure)                                                                                               \
    X(117, zlmSetOptions)                                                                                              \
    X(119, zlmSendSetup)                                                                                               \
    X(201, zlmSetSearchWindow)                                                                                         \
    X(202, zlmSetSearchTargets)                                                                                        \
    X(203, zlmSetSetupTimeout)

#ifdef __cplusplus
} // extern "C"
#endif
