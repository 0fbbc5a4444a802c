// Hostile devices: bodies that never end, are huge, are no text or nest too deep, replies that
// stall after their headers, and broken or flooding UDP search answers. Checked on the wire,
// for the simulator's own memory, and through the SDK's parser and datagram decoder.

#include "TDevsimProcess.h"
#include "THostileBody.h"
#include "TSearchProtocol.h"
#include "TVocabularies.h"
#include "TXmlParserState.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <endian.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using zlmapi::TSearchProtocol;

namespace {

const std::size_t mib = 1024 * 1024;

// In the sanitizer build freed blocks stay resident in AddressSanitizer's quarantine (256 MB by
// default); a simulator started after this keeps a small one, so its resident size shows what it
// holds. Other builds ignore the setting.
void smallQuarantineForTheSimulator()
{
    // An existing, non-empty option string keeps its settings and gets the quarantine appended
    // after a colon; otherwise the quarantine setting stands alone. Only processes started after
    // this call inherit the changed environment, so it comes before each sim.start.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string more = "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", options && *options ? (std::string(options) + ":" + more).c_str() : more.c_str(), 1);
}

json hostileDevice(const char* fault, const json& extra = json::object())
{
    json device = {{"address", "127.0.0.8"}, {"family", "KESTRION"}, {"port", 0}, {"fault", fault}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        device[it.key()] = it.value();
    return device;
}

// A streamed GET: every block goes to the sink, which may stop the transfer by returning false.
struct Streamed
{
    CURLcode code = CURLE_OK;
    long status = 0;
    unsigned long long bytes = 0;
    std::string headers;
};

// Bytes are counted before the sink sees them, so the block that makes the sink stop still counts.
// A false from the sink makes the write callback return 0, which libcurl treats as a failed write,
// ending the transfer with CURLE_WRITE_ERROR. A reply that outlasts timeoutMs ends with
// CURLE_OPERATION_TIMEDOUT. The status is read after the transfer, so it is known even when the
// body was cut short.
Streamed streamGet(const std::string& url, long timeoutMs, const std::function<bool(const char*, size_t)>& sink)
{
    struct Context
    {
        const std::function<bool(const char*, size_t)>* sink;
        Streamed* result;
    };
    Streamed result;
    Context context{&sink, &result};
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Bypass any proxy set in the environment so requests go straight to the loopback device.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeout, as multi-threaded programs need.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
            auto* c = static_cast<Context*>(target);
            c->result->bytes += size * count;
            return (*c->sink)(data, size * count) ? size * count : size_t(0);
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
            // Every header line, the status line included, is kept as sent with its CRLF, so the
            // tests can search for whole lines.
            static_cast<std::string*>(target)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    return result;
}

// libxml2 alone, without the SDK's rules: is the body well-formed XML?
class WellFormed
{
public:
    // No handlers at all: libxml2 checks the body and builds nothing, whatever its size.
    WellFormed() : parser_(xmlCreatePushParserCtxt(&none_, nullptr, nullptr, 0, nullptr)) {}
    ~WellFormed() { xmlFreeParserCtxt(parser_); }
    // Returns false once libxml2 reports an error in this chunk; callers stop feeding after that.
    bool feed(const char* data, size_t size) { return xmlParseChunk(parser_, data, static_cast<int>(size), 0) == 0; }
    // Terminating the parse makes libxml2 report a document left open, and wellFormed catches
    // errors it only recorded. A body cut short therefore fails here even if every chunk fed
    // cleanly.
    bool finish() { return xmlParseChunk(parser_, nullptr, 0, 1) == 0 && parser_->wellFormed; }

private:
    xmlSAXHandler none_{};
    xmlParserCtxtPtr parser_;
};

class HostileEnvironment : public ::testing::Environment
{
public:
    // Runs once before any test: libxml2's global state is set up before any parser context
    // exists, and the SDK's vocabularies before any TXmlParserState is used.
    void SetUp() override
    {
        xmlInitParser();
        zlmapi::TVocabularies::Init();
    }
};

// Registering during static initialisation, through this otherwise unused pointer, installs the
// environment before the tests run; googletest owns and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HostileEnvironment);

} // namespace

// ---------------------------------------------------------------------------------------------
// The bodies, fed straight into the SDK's document parser as the document session feeds them.

struct BodyCase
{
    const char* label;
    std::function<THostileBody()> make;
    bool device;       // a complete device document
    // When not null, the text must appear in the parser's error, and the body must also have been
    // refused near the size cap; null skips both checks.
    const char* error; // part of the parser's error text when it is none
};

// Makes googletest name a case by its label in test output instead of dumping its bytes.
void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.label;
}

class HostileBodies : public ::testing::TestWithParam<BodyCase>
{
};

namespace {

// A minimal complete device document; every hostile body except garbage is built around it, by
// padding, repeating or nesting.
const std::string kestrionValues =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n<Agent><Version>1.0.0</Version><DeviceName>K</DeviceName>"
    "<Model>3</Model><MAC>02:5A:4C:00:00:01</MAC></Agent>\n</Root>\n";

} // namespace

TEST_P(HostileBodies, EndAsTheParserSays)
{
    const BodyCase& c = GetParam();
    THostileBody body = c.make();
    zlmapi::TXmlParserState state("127.0.0.8", 80, 0);
    // Far beyond the parser's cap, so a body it would take whole cannot hide.
    const unsigned long long limit = zlmapi::TXmlParserState::MaxDocumentBytes + 16 * mib;
    int result = 0;
    // Feeding stops at the first non-zero result, at the end of the body, or once the limit is
    // passed, so an endless body cannot keep the loop running.
    while (result == 0 && !body.done() && body.produced() < limit) {
        const std::string piece = body.next(64 * 1024);
        result = state.Feed(piece.data(), piece.size());
    }
    // A body the parser never refused still has to be a device document and finish cleanly; -1
    // marks one that is not, so garbage that happens to feed without error still fails.
    if (result == 0)
        result = state.IsDeviceDocument() ? state.Finish() : -1;
    EXPECT_EQ(result == 0, c.device) << state.ErrorText();
    if (c.error) {
        EXPECT_NE(state.ErrorText().find(c.error), std::string::npos) << state.ErrorText();
        // The refusal must come by the piece that crosses the cap: at most one 64 KiB piece past
        // MaxDocumentBytes, showing the parser did not read on to the limit.
        EXPECT_LE(body.produced(), zlmapi::TXmlParserState::MaxDocumentBytes + 64 * 1024);
    }
}

// The 100 MiB and endless bodies must hit the size cap while 2 MiB passes; 100000 levels of
// nesting must hit the depth limit while 20 pass; garbage is refused with no particular text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HostileBodies,
    ::testing::Values(
        BodyCase{"EndlessStopsAtTheCap", [] { return THostileBody::endless(kestrionValues); }, false,
                 "Device document too large"},
        BodyCase{"HugeStopsAtTheCap", [] { return THostileBody::huge(kestrionValues, 100ULL * mib); }, false,
                 "Device document too large"},
        BodyCase{"SmallHugeIsADocument", [] { return THostileBody::huge(kestrionValues, 2 * mib); }, true, nullptr},
        BodyCase{"DeepIsRefusedByDepth", [] { return THostileBody::deep(kestrionValues, 100000); }, false,
                 "Device document nested too deeply"},
        BodyCase{"ShallowNestingIsADocument", [] { return THostileBody::deep(kestrionValues, 20); }, true, nullptr},
        BodyCase{"GarbageIsRefused", [] { return THostileBody::garbage(64 * 1024, 7); }, false, nullptr}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.label; });

TEST(HostileBody, SizesAreExact)
{
    for (unsigned long long size : {1ULL, 1000ULL, 65536ULL, 3ULL * mib + 5}) {
        // huge pads the document to exactly the asked size, and the pieces from next must add up
        // to it whatever their length.
        THostileBody body = THostileBody::huge(kestrionValues, size);
        unsigned long long total = 0;
        while (!body.done())
            total += body.next(10000).size();
        // A size below the document itself gives the document.
        EXPECT_EQ(total, std::max<unsigned long long>(size, kestrionValues.size()));
        EXPECT_EQ(total, body.size());
    }
    THostileBody deep = THostileBody::deep(kestrionValues, 1000);
    std::string all;
    while (!deep.done())
        all += deep.next(333);
    EXPECT_EQ(all.size(), deep.size());
    // Each level adds "<n>" and "</n>", 3 + 4 = 7 bytes, so 1000 levels add 7000 bytes. Reading in
    // 333-byte pieces checks that pieces split across tags still add up.
    EXPECT_EQ(all.size(), kestrionValues.size() + 7000);
}

// ---------------------------------------------------------------------------------------------
// The faults on the wire.

TEST(HostileFaults, EndlessBodyIsChunkedAndPacedByTheReader)
{
    smallQuarantineForTheSimulator();
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({hostileDevice("endless-body")})}})) << sim.failure();
    // Resident size once the simulator is up, the baseline for both growth bounds below.
    const long idleKb = sim.residentKb();

    // A reader that sends its request and then reads nothing: the simulator must not pile the
    // endless body up in its own memory.
    const int port = sim.device(0)["port"];
    // A raw socket, so the test controls exactly how much is read: nothing.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.8");
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /values.xml HTTP/1.1\r\nHost: 127.0.0.8\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The pause gives the simulator time to run against the full socket; growth under 8 MiB shows
    // it waits for the reader instead of buffering.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(sim.residentKb() - idleKb, 8 * 1024) << "kB grown while the reader reads nothing";
    ::close(fd);

    // A reader that takes all it can: 128 MB, well-formed as far as they go.
    WellFormed xml;
    bool wellFormed = true;
    unsigned long long total = 0;
    const Streamed reply = streamGet(sim.url(0, "/values.xml"), 100000, [&](const char* data, size_t size) {
        wellFormed = wellFormed && xml.feed(data, size);
        total += size;
        // Continues only while every block parses and fewer than 128 MiB have arrived; the false
        // return then ends the transfer from the reader's side.
        return wellFormed && total < 128 * mib;
    });
    EXPECT_TRUE(wellFormed);
    EXPECT_EQ(reply.code, CURLE_WRITE_ERROR) << "stopped by the reader, not by an end of the body";
    EXPECT_EQ(reply.status, 200);
    EXPECT_GE(reply.bytes, 128 * mib);
    // An endless body cannot announce a length, so it must come chunked with no Content-Length.
    EXPECT_NE(reply.headers.find("Transfer-Encoding: chunked"), std::string::npos) << reply.headers;
    EXPECT_EQ(reply.headers.find("Content-Length"), std::string::npos) << reply.headers;
    // Memory after 128 MiB streamed must stay within 16 MiB of idle, so the body is produced as it
    // is sent.
    EXPECT_LT(sim.residentKb() - idleKb, 16 * 1024) << "kB grown after 128 MB";
    // The device must still report itself up after the reader broke off.
    EXPECT_EQ(sim.device(0)["state"], "up");
}

struct SizedCase
{
    const char* label;
    json device;
    unsigned long long size; // the announced and delivered length; 0: whatever it announces
    bool wellFormed;
    // Text that must appear somewhere in the body; empty means no search.
    std::string mustContain;
};

void PrintTo(const SizedCase& c, std::ostream* os)
{
    *os << c.label;
}

class SizedBodies : public ::testing::TestWithParam<SizedCase>
{
};

// Every finite hostile body announces its length and delivers exactly that, made as it goes.
TEST_P(SizedBodies, DeliverTheAnnouncedLength)
{
    const SizedCase& c = GetParam();
    smallQuarantineForTheSimulator();
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({c.device})}})) << sim.failure();
    const long idleKb = sim.residentKb();
    WellFormed xml;
    bool wellFormed = true;
    // An empty needle counts as found from the start.
    bool found = c.mustContain.empty();
    std::string window; // the end of the last block, so a needle split across blocks is found
    const Streamed reply = streamGet(sim.url(0, "/values.xml"), 100000, [&](const char* data, size_t size) {
        wellFormed = wellFormed && xml.feed(data, size);
        if (!found) {
            window.append(data, size);
            found = window.find(c.mustContain) != std::string::npos;
            // Keeps only the last mustContain.size() bytes. A needle split across blocks has at
            // most its length minus one in the older block, so it is still found: for "</Root>", a
            // block ending in "</Ro" leaves those bytes at the window's end for the next block to
            // complete.
            window.erase(0, window.size() > c.mustContain.size() ? window.size() - c.mustContain.size() : 0);
        }
        return true;
    });
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    // Only cases that fix a size check it; deep nesting leaves its length to the simulator.
    if (c.size != 0) {
        EXPECT_EQ(reply.bytes, c.size);
    }
    // The announced Content-Length must equal the bytes delivered; the trailing CRLF keeps
    // 3000000, for example, from matching a longer value such as 30000000.
    EXPECT_NE(reply.headers.find("Content-Length: " + std::to_string(reply.bytes) + "\r\n"), std::string::npos)
        << reply.headers;
    EXPECT_NE(reply.headers.find("Content-Type: text/xml"), std::string::npos) << reply.headers;
    // By short-circuit, finish runs only if every block parsed; binary garbage must fail either on
    // the way or at the end.
    EXPECT_EQ(wellFormed && xml.finish(), c.wellFormed);
    EXPECT_TRUE(found) << c.mustContain;
    EXPECT_LT(sim.residentKb() - idleKb, 16 * 1024) << "kB grown while serving it";
}

// The needles show the document's own text survives padding and that deep nesting closes before
// the root.
INSTANTIATE_TEST_SUITE_P(
    Faults, SizedBodies,
    ::testing::Values(SizedCase{"HugeDocumentOf100MB", hostileDevice("huge-document"), 100ULL * mib, true,
                                "<Model>3</Model>"},
                      SizedCase{"HugeDocumentSized", hostileDevice("huge-document", {{"hugeBytes", 3000000}}), 3000000,
                                true, "</Root>"},
                      SizedCase{"DeepNestingDefault", hostileDevice("deep-nesting"), 0, true, "<n><n><n>"},
                      SizedCase{"DeepNestingSized", hostileDevice("deep-nesting", {{"nestingDepth", 200}}), 0, true,
                                "</n></n></Root>"},
                      SizedCase{"BinaryGarbage", hostileDevice("binary-garbage"), 65536, false, ""}),
    [](const ::testing::TestParamInfo<SizedCase>& info) { return info.param.label; });

TEST(HostileFaults, DeepNestingNestsAsDeepAsAsked)
{
    TDevsimProcess sim;
    // The second device overrides the address so the two listen apart. It sets no nestingDepth,
    // and the test expects 100000 levels from it.
    ASSERT_TRUE(sim.start({{"devices", json::array({hostileDevice("deep-nesting", {{"nestingDepth", 12345}}),
                                                    hostileDevice("deep-nesting", {{"address", "127.0.0.9"}})})}}))
        << sim.failure();
    for (std::size_t device : {0u, 1u}) {
        std::string body;
        const Streamed reply = streamGet(sim.url(device, "/values.xml"), 10000, [&](const char* data, size_t size) {
            body.append(data, size);
            return true;
        });
        ASSERT_EQ(reply.code, CURLE_OK);
        std::size_t opened = 0;
        // Counts non-overlapping "<n>" openings, stepping past each three-character match.
        for (std::size_t at = body.find("<n>"); at != std::string::npos; at = body.find("<n>", at + 3))
            ++opened;
        EXPECT_EQ(opened, device == 0 ? 12345u : 100000u);
        EXPECT_NE(body.find("<n></n>"), std::string::npos) << "the innermost element is empty";
    }
}

TEST(HostileFaults, StallAfterHeadersSendsHeadersAndNothingElse)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({hostileDevice("stall-after-headers")})}})) << sim.failure();
    for (const char* path : {"/values.xml", "/setup.xml"}) {
        const auto started = std::chrono::steady_clock::now();
        const Streamed reply = streamGet(sim.url(0, path), 1500, [](const char*, size_t) { return true; });
        // 100 ms of slack below the 1500 ms timeout: the transfer must have run until libcurl gave
        // up, not ended early.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
        EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT) << path;
        // Headers arrive, with status 200 and a Content-Length, yet no body byte follows; both
        // paths must behave the same.
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.bytes, 0u) << path;
        EXPECT_NE(reply.headers.find("Content-Length: "), std::string::npos) << reply.headers;
    }
    // The simulator is not stuck on the stalled replies: its control endpoint still answers.
    EXPECT_EQ(sim.device(0)["fault"], "stall-after-headers");
}

// ---------------------------------------------------------------------------------------------
// UDP search answers.

namespace {

struct Answer
{
    // One received datagram, kept byte for byte.
    std::vector<uint8_t> bytes;
};

// Sends one search request to the simulator and collects every answer for AWaitMs.
std::vector<Answer> search(uint16_t port, int waitMs, uint32_t requestId = 4711)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a whole flood, so a busy machine loses none of it; forcing the size needs
    // CAP_NET_ADMIN, which a test in its own namespace has.
    const int big = 16 * 1024 * 1024;
    // The forced size is tried first; if the kernel refuses it, SO_RCVBUF asks for the same size
    // within the system's limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The request id, 4711 by default, is what the flood test expects echoed in every answer.
    const auto request = TSearchProtocol::Encode(TSearchProtocol::SearchRequest{requestId, 1, "hostile test"});
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<Answer> answers;
    // 70000 bytes exceeds the largest UDP payload, 65507, so recv never cuts an answer short, the
    // oversized one included.
    std::vector<uint8_t> buffer(70000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // The remaining time is recomputed before each poll, so collection ends at the deadline
        // however many answers arrive; a poll that times out or fails ends it early.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A failed recv is skipped and the loop polls again.
        if (n >= 0)
            answers.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    ::close(fd);
    return answers;
}

uint16_t udpPort(const TDevsimProcess& sim)
{
    const std::string line = sim.readyLine();
    const std::size_t at = line.find("udp=127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(at + 14)));
}

uint64_t tokenOf(const Answer& answer)
{
    uint64_t token = 0;
    // The token is the eight bytes at offset 12, little-endian; an answer shorter than 20 bytes
    // has none and maps to 0.
    if (answer.bytes.size() >= 20)
        std::memcpy(&token, answer.bytes.data() + 12, 8);
    return le64toh(token);
}

template<std::size_t Width>
bool filled(const char (&field)[Width])
{
    // True only when no byte of the array is zero, so the field has no terminator anywhere.
    return std::memchr(field, 0, Width) == nullptr;
}

} // namespace

TEST(HostileUdp, AnswersAreBrokenAsAsked)
{
    TDevsimProcess sim;
    const json devices = json::array({
        {{"address", "127.0.0.2"}, {"family", "KESTRION"}, {"port", 0}},
        {{"address", "127.0.0.3"}, {"family", "KESTRION"}, {"port", 0}, {"udpAnswer", "truncated"}},
        {{"address", "127.0.0.4"}, {"family", "KESTRION"}, {"port", 0}, {"udpAnswer", "oversized"}},
        {{"address", "127.0.0.5"}, {"family", "KESTRION"}, {"port", 0}, {"udpAnswer", "unterminated"}},
    });
    // The UDP listener is bound to port 0 on loopback, so its real port is read from the ready
    // line.
    ASSERT_TRUE(sim.start({{"devices", devices}}, {"--udp", "127.0.0.1:0"})) << sim.failure();
    EXPECT_EQ(sim.device(3)["udpAnswer"], "unterminated");
    const auto answers = search(udpPort(sim), 500);
    ASSERT_EQ(answers.size(), 4u);
    // Answers may arrive in any order, so they are keyed by token. Four distinct tokens, looked up
    // below as 1 to 4 in device order, show each device answered once.
    std::map<uint64_t, const Answer*> byToken;
    for (const Answer& answer : answers)
        byToken[tokenOf(answer)] = &answer;
    ASSERT_EQ(byToken.size(), 4u);

    TSearchProtocol::SearchAnswer decoded;
    const Answer& normal = *byToken.at(1);
    // The plain device's answer has exactly the layout size and decodes.
    EXPECT_EQ(normal.bytes.size(), TSearchProtocol::SearchAnswerSize);
    EXPECT_TRUE(TSearchProtocol::Decode(normal.bytes.data(), normal.bytes.size(), decoded));

    // Cut inside the entry: shorter than the layout, so the decoder drops it.
    const Answer& truncated = *byToken.at(2);
    EXPECT_EQ(truncated.bytes.size(), 300u);
    EXPECT_FALSE(TSearchProtocol::Decode(truncated.bytes.data(), truncated.bytes.size(), decoded));

    // The largest datagram UDP carries; the entry in front is intact, so it decodes.
    const Answer& oversized = *byToken.at(3);
    EXPECT_EQ(oversized.bytes.size(), 65507u);
    // The final padding byte is checked, so the datagram really reached full length.
    EXPECT_EQ(oversized.bytes.back(), 0xA5);
    ASSERT_TRUE(TSearchProtocol::Decode(oversized.bytes.data(), oversized.bytes.size(), decoded));
    EXPECT_STREQ(decoded.entry.address, "127.0.0.4");

    // Every text field full to its last byte: the decoder refuses the answer.
    const Answer& unterminated = *byToken.at(4);
    ASSERT_EQ(unterminated.bytes.size(), TSearchProtocol::SearchAnswerSize);
    ZlmDeviceEntry raw{};
    // The device entry starts at offset 24 of the answer; copying it into a zeroed struct gives
    // aligned access to its fields.
    std::memcpy(&raw, unterminated.bytes.data() + 24, sizeof raw);
    EXPECT_TRUE(filled(raw.name) && filled(raw.address) && filled(raw.settingText1) && filled(raw.settingText2) &&
                filled(raw.settingText3) && filled(raw.settingText4) && filled(raw.version) && filled(raw.model) &&
                filled(raw.text2) && filled(raw.text3) && filled(raw.text4));
    EXPECT_EQ(std::string(raw.address, 9), "127.0.0.5");
    EXPECT_FALSE(TSearchProtocol::Decode(unterminated.bytes.data(), unterminated.bytes.size(), decoded));
}

TEST(HostileUdp, FloodAnswersWithDistinctFakeDevicesAfterTheRealOnes)
{
    TDevsimProcess sim;
    // Three real BRISCA devices plus 5000 fake answers are expected, 5003 in all.
    ASSERT_TRUE(sim.startArgs(
        {"--devices", "3", "--family", "BRISCA", "--port", "0", "--udp", "127.0.0.1:0", "--udp-flood", "5000"}))
        << sim.failure();
    // A longer wait than the broken-answer test allows the flood time to arrive.
    const auto answers = search(udpPort(sim), 1500);
    ASSERT_EQ(answers.size(), 5003u);
    std::set<uint64_t> tokens;
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        TSearchProtocol::SearchAnswer decoded;
        ASSERT_TRUE(TSearchProtocol::Decode(answers[i].bytes.data(), answers[i].bytes.size(), decoded)) << i;
        EXPECT_EQ(decoded.requestId, 4711u);
        tokens.insert(decoded.token);
        addresses.insert(decoded.entry.address);
        // The first three answers must be the real devices, tokens 1 to 3 in order with device
        // type 2; every later one is a fake with type 3.
        if (i < 3) {
            EXPECT_EQ(decoded.token, i + 1) << "the real devices answer first";
            EXPECT_EQ(decoded.entry.deviceType, 2);
        } else {
            EXPECT_EQ(decoded.entry.deviceType, 3);
            // rfind from position 0 returning 0 is a prefix test: the name starts with "Flood-".
            EXPECT_EQ(std::string(decoded.entry.name).rfind("Flood-", 0), 0u) << decoded.entry.name;
        }
    }
    // Token and address sets as large as the answer list show that no two devices, real or fake,
    // share either.
    EXPECT_EQ(tokens.size(), 5003u);
    EXPECT_EQ(addresses.size(), 5003u);
}
