// The wire format of the UDP search, the target list syntax and the library's exported calls.

#include "TSearchProtocol.h"
#include "TSearchTargets.h"
#include "zlmapi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <thread>

using zlmapi::TSearchProtocol;
using zlmapi::TSearchTargets;

namespace {

// Multi-byte values have distinct bytes, so byte order and offsets show in the encoding; unset
// fields stay zero from the value-initialization.
ZlmDeviceEntry sampleEntry()
{
    ZlmDeviceEntry e{};
    e.number1 = 0x0102;
    e.httpPort = 8080;
    std::strcpy(e.name, "Hall sensor");
    std::strcpy(e.address, "192.0.2.17");
    std::strcpy(e.version, "2.1.0");
    std::strcpy(e.model, "Kestrion model 3");
    e.number2 = 0xA1B2;
    e.flag1 = 0x11;
    e.flag3 = 0x33;
    e.command = 0;
    e.deviceType = 0x0302;
    e.number11 = 0xC3D4;
    e.typeExtension = 1;
    std::strcpy(e.text4, "tail text");
    return e;
}

} // namespace

// A search answer puts every field where the protocol page says: the entry starts at byte 24.
TEST(UdpProtocol, SearchAnswerLaysTheEntryOutAsDocumented)
{
    const auto bytes =
        TSearchProtocol::Encode(TSearchProtocol::SearchAnswer{0x01020304, 0x1122334455667788, sampleEntry()});
    // 536 bytes are a 24-byte header plus a 512-byte entry.
    ASSERT_EQ(bytes.size(), 536u);
    // Header: magic, version 1, type 2, two zero bytes, request id little-endian at 8 (0x01020304
    // as 04 03 02 01), token at 12, entry length at 20; 8080 is 0x1F90, hence 90 1F after number
    // 1's 02 01.
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> expected = {
        {0, {'Z', 'L', 'M', 'S', 1, 2, 0, 0, 0x04, 0x03, 0x02, 0x01}},
        {12, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {20, {0x00, 0x02, 0, 0}},           // entry length 512
        {24 + 0, {0x02, 0x01, 0x90, 0x1F}}, // number 1, HTTP port 8080
        {24 + 4, {'H', 'a', 'l', 'l'}},     // name
        {24 + 104, {'1', '9', '2', '.'}},   // address
        {24 + 184, {'2', '.', '1', '.', '0', 0}},
        {24 + 212, {'K', 'e', 's'}},          // model text
        {24 + 314, {0xB2, 0xA1}},             // number 2
        {24 + 340, {0x33, 0x11}},             // flag 3, flag 1
        {24 + 350, {0x02, 0x03}},             // device type
        {24 + 364, {0xD4, 0xC3, 0x00, 0x01}}, // number 11, number 10, type extension
        {24 + 386, {'t', 'a', 'i', 'l'}},     // text 4
    };
    // Each expected slice is compared with the same bytes of the encoding; SCOPED_TRACE names its
    // offset when one differs.
    for (const auto& [offset, content] : expected) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + content.size()), content);
    }

    TSearchProtocol::SearchAnswer back;
    ASSERT_TRUE(TSearchProtocol::Decode(bytes.data(), bytes.size(), back));
    const ZlmDeviceEntry original = sampleEntry();
    EXPECT_EQ(back.requestId, 0x01020304u);
    EXPECT_EQ(back.token, 0x1122334455667788u);
    // memcmp compares the whole struct, so Decode must restore every byte of the entry, not just
    // the printed fields.
    EXPECT_EQ(std::memcmp(&back.entry, &original, sizeof original), 0);
}

TEST(UdpProtocol, RequestsAndSetupAnswersRoundTrip)
{
    const std::string longName(100, 'n');
    const auto request = TSearchProtocol::Encode(TSearchProtocol::SearchRequest{7, 1, longName});
    // A search request has a fixed size of 80 bytes, however long the application name.
    ASSERT_EQ(request.size(), 80u);
    TSearchProtocol::SearchRequest search;
    ASSERT_TRUE(TSearchProtocol::Decode(request.data(), request.size(), search));
    EXPECT_EQ(search.parameter, 1);
    // The 100-character name is cut to 63 characters by the encoding.
    EXPECT_EQ(search.application, std::string(63, 'n')); // room left for the terminating zero

    TSearchProtocol::SetupRequest setup;
    setup.requestId = 9;
    setup.token = 42;
    setup.parameter = 1;
    setup.options[0] = -1;
    setup.options[3] = 4;
    setup.entry = sampleEntry();
    setup.entry.command = 1;
    const auto setupBytes = TSearchProtocol::Encode(setup);
    // 556 bytes: the entry starts at byte 44 here, which is why the command byte at entry offset
    // 345 is read at 44 + 345.
    ASSERT_EQ(setupBytes.size(), 556u);
    EXPECT_EQ(setupBytes[44 + 345], 1); // the command byte
    TSearchProtocol::SetupRequest setupBack;
    ASSERT_TRUE(TSearchProtocol::Decode(setupBytes.data(), setupBytes.size(), setupBack));
    EXPECT_EQ(setupBack.token, 42u);
    EXPECT_EQ(setupBack.options[0], -1);
    EXPECT_EQ(setupBack.options[3], 4);
    EXPECT_EQ(std::memcmp(&setupBack.entry, &setup.entry, sizeof setup.entry), 0);

    const auto answer = TSearchProtocol::Encode(TSearchProtocol::SetupAnswer{9, 42, 3, "Locked by the operator"});
    // A setup answer has a fixed size of 128 bytes with the message inside it.
    ASSERT_EQ(answer.size(), 128u);
    TSearchProtocol::SetupAnswer answerBack;
    ASSERT_TRUE(TSearchProtocol::Decode(answer.data(), answer.size(), answerBack));
    EXPECT_EQ(answerBack.status, 3);
    EXPECT_EQ(answerBack.message, "Locked by the operator");
}

// What receivers drop, and what later versions may add without breaking them.
struct DecodeCase
{
    // Shown as the case's test name, through PrintTo and the name generator below.
    const char* what;
    // Edits a valid encoded search answer before it is decoded.
    std::function<void(std::vector<uint8_t>&)> change;
    // The result Decode must return after the change.
    bool accepted;
    friend void PrintTo(const DecodeCase& ACase, std::ostream* AOut) { *AOut << ACase.what; }
};

class UdpProtocolDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(UdpProtocolDecode, ChecksHeaderLengthAndEntry)
{
    auto bytes = TSearchProtocol::Encode(TSearchProtocol::SearchAnswer{5, 6, sampleEntry()});
    GetParam().change(bytes);
    TSearchProtocol::SearchAnswer answer;
    EXPECT_EQ(TSearchProtocol::Decode(bytes.data(), bytes.size(), answer), GetParam().accepted);
}

// Besides a changed magic, version or type, a packet shorter than its header or than its stated
// entry is refused; bytes past the entry are accepted.
INSTANTIATE_TEST_SUITE_P(Cases, UdpProtocolDecode,
                         ::testing::Values(DecodeCase{"unchanged", [](auto&) {}, true},
                                           DecodeCase{"wrong magic", [](auto& b) { b[0] = 'X'; }, false},
                                           DecodeCase{"newer version", [](auto& b) { b[4] = 2; }, false},
                                           DecodeCase{"a search request type", [](auto& b) { b[5] = 1; }, false},
                                           DecodeCase{"unknown type", [](auto& b) { b[5] = 9; }, false},
                                           DecodeCase{"header only", [](auto& b) { b.resize(12); }, false},
                                           DecodeCase{"entry cut short", [](auto& b) { b.resize(300); }, false},
                                           DecodeCase{"fields appended", [](auto& b) { b.resize(b.size() + 40, 0xEE); },
                                                      true},
                                           DecodeCase{"shorter entry of an older device",
                                                      [](auto& b) {
                                                          // Entry length 0x0140, little-endian, is 320 bytes;
                                                          // the packet is cut to exactly the header plus 320,
                                                          // so the stated length matches what is there.
                                                          b[20] = 0x40;
                                                          b[21] = 0x01; // 320 bytes
                                                          b.resize(24 + 320);
                                                      },
                                                      true}),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so every other character of the description becomes '_'.
                             std::string name = info.param.what;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(UdpProtocol, ShorterEntryReadsTheMissingBytesAsZero)
{
    auto bytes = TSearchProtocol::Encode(TSearchProtocol::SearchAnswer{5, 6, sampleEntry()});
    bytes[20] = 0x40;
    bytes[21] = 0x01;
    bytes.resize(24 + 320);
    TSearchProtocol::SearchAnswer answer;
    // Byte 4 of the entry, the name, lies inside the 320 bytes; device type at 350 and text 4 at
    // 386 lie past them and must read as zero.
    ASSERT_TRUE(TSearchProtocol::Decode(bytes.data(), bytes.size(), answer));
    EXPECT_STREQ(answer.entry.name, "Hall sensor");
    EXPECT_EQ(answer.entry.deviceType, 0);
    EXPECT_EQ(answer.entry.text4[0], '\0');
}

struct TargetCase
{
    const char* list;
    bool valid;
    std::vector<TSearchTargets::Target> targets;
    friend void PrintTo(const TargetCase& ACase, std::ostream* AOut) { *AOut << '"' << ACase.list << '"'; }
};

class UdpTargets : public ::testing::TestWithParam<TargetCase>
{
};

TEST_P(UdpTargets, ParsesHostsAndPorts)
{
    // 9999 is the port given to every target written without one.
    const auto parsed = TSearchTargets::Parse(GetParam().list, 9999);
    ASSERT_EQ(parsed.has_value(), GetParam().valid) << GetParam().list;
    if (parsed) {
        EXPECT_EQ(*parsed, GetParam().targets);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UdpTargets,
    ::testing::Values(TargetCase{"127.0.0.1", true, {{"127.0.0.1", 9999}}},
                      TargetCase{" 127.0.0.1:4000 , localhost:1,,", true, {{"127.0.0.1", 4000}, {"localhost", 1}}},
                      TargetCase{"192.0.2.255:9999,192.0.2.255", true, {{"192.0.2.255", 9999}}},
                      TargetCase{"", true, {}}, TargetCase{"host:0", false, {}}, TargetCase{"host:65536", false, {}},
                      TargetCase{"host:", false, {}}, TargetCase{":9999", false, {}}, TargetCase{"host:99x", false, {}},
                      TargetCase{"::1", false, {}}, TargetCase{"good:1,bad:port", false, {}},
                      TargetCase{"two words", false, {}}));

// Every call of the ordinal table is exported by the shared library under its name.
TEST(ZlmapiLibrary, ExportsEveryCallOfTheOrdinalTable)
{
    // RTLD_NOW resolves every symbol at open, so an unresolved reference fails here instead of at
    // a later call.
    void* library = dlopen(ZLMAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::set<int> ordinals;
// For each pair, the ordinal must not repeat and the symbol found by name must be the function the
// test itself links to.
#define ZLM_CHECK_EXPORT(ordinal, name)                                                                                \
    EXPECT_TRUE(ordinals.insert(ordinal).second) << #name;                                                             \
    EXPECT_EQ(dlsym(library, #name), reinterpret_cast<void*>(&name)) << #name;
    // ZLMAPI_ORDINALS applies the given macro to each ordinal and name pair.
    ZLMAPI_ORDINALS(ZLM_CHECK_EXPORT)
#undef ZLM_CHECK_EXPORT
    EXPECT_EQ(ordinals,
              (std::set<int>{11, 12, 13, 104, 105, 106, 107, 108, 110, 111, 114, 116, 117, 119, 201, 202, 203}));
    // Nothing but the C calls leaks out of the library.
    EXPECT_EQ(dlsym(library, "_ZN6zlmapi13TSearchEngine8InstanceEv"), nullptr);
    dlclose(library);
}

TEST(ZlmapiLibrary, LockIsRecursiveAndExcludesOtherThreads)
{
    ZlmLock unprepared{};
    // A zero-filled lock that zlmLockInit never prepared is refused with -1, as is a null pointer
    // to Init.
    EXPECT_EQ(zlmLockEnter(&unprepared), -1);
    EXPECT_EQ(zlmLockInit(nullptr), -1);

    static ZlmLock lock; // a prepared lock is never torn down
    ASSERT_EQ(zlmLockInit(&lock), 0);
    ASSERT_EQ(zlmLockEnter(&lock), 0);
    // The same thread enters twice without blocking, so the lock is recursive.
    ASSERT_EQ(zlmLockEnter(&lock), 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        zlmLockEnter(&lock);
        entered = true;
        zlmLockLeave(&lock);
    });
    // After 50 ms the other thread must still be waiting to enter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    zlmLockLeave(&lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered); // still held once
    // The second Leave matches the second Enter and frees the lock; join then waits until the
    // other thread has entered and left.
    zlmLockLeave(&lock);
    other.join();
    EXPECT_TRUE(entered);
}
