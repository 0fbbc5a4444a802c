// Uploads in flight: the simulator's count of POST bodies arriving at once over all its devices,
// however each upload ends, and the upload-stall fault, which stops reading a body half-way.
// The uploads go over plain sockets, so a test can stop in the middle of a body, see its sending
// stop and leave the way a client gives up.

#include "TDevsimProcess.h"
#include "THttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

const std::size_t kib = 1024;

// One POST over its own non-blocking socket.
class RawUpload
{
public:
    RawUpload(const std::string& address, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = inet_addr(address.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawUpload()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawUpload(const RawUpload&) = delete;
    RawUpload& operator=(const RawUpload&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The request head of a POST announcing a body of that length.
    bool head(const std::string& path, std::size_t length)
    {
        const std::string text = "POST " + path +
                                 " HTTP/1.1\r\nHost: device\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(length) + "\r\n\r\n";
        return sendAll(text.data(), text.size(), 2000) == text.size();
    }
    bool get(const std::string& path)
    {
        const std::string text = "GET " + path + " HTTP/1.1\r\nHost: device\r\n\r\n";
        return sendAll(text.data(), text.size(), 2000) == text.size();
    }

    // Sends that many body bytes, or fewer once the socket has taken nothing for the patience or
    // failed; returns how many it took.
    std::size_t body(std::size_t bytes, int patienceMs = 2000)
    {
        const std::string filler(64 * kib, 'Z');
        std::size_t sent = 0;
        while (sent < bytes) {
            const std::size_t piece = std::min(filler.size(), bytes - sent);
            const std::size_t took = sendAll(filler.data(), piece, patienceMs);
            sent += took;
            if (took < piece)
                break;
        }
        body_ += sent;
        return sent;
    }
    std::size_t bodySent() const { return body_; }

    // What comes back within the time: up to the end of a reply's head, or until the device closes.
    std::string reply(int timeoutMs)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find("\r\n\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Reads the rest of a reply with a Content-Length, so the connection can carry the next request.
    void skipBody(std::string& head)
    {
        const std::size_t at = head.find("Content-Length: ");
        const std::size_t end = head.find("\r\n\r\n");
        if (at == std::string::npos || end == std::string::npos)
            return;
        std::size_t left = std::stoul(head.substr(at + 16)) - (head.size() - end - 4);
        while (left > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                return;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, left), 0);
            if (n <= 0)
                return;
            left -= static_cast<std::size_t>(n);
        }
    }

    // Nothing to read, not even the end of the connection.
    bool quiet()
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // An ordinary close: whatever the client could not send yet still goes before its end.
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }
    // A close that discards what is unsent and resets the connection.
    void reset()
    {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

private:
    // Writability is reported only once a good part of the send buffer is free, so a socket
    // that takes a little now and then is tried again every few milliseconds.
    std::size_t sendAll(const char* data, std::size_t size, int patienceMs)
    {
        std::size_t sent = 0;
        auto progress = std::chrono::steady_clock::now();
        while (sent < size) {
            const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (std::chrono::steady_clock::now() - progress > std::chrono::milliseconds(patienceMs))
                break;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        return sent;
    }

    int fd_ = -1;
    std::size_t body_ = 0;
};

json uploadsOf(const TDevsimProcess& sim)
{
    return sim.state().value("uploads", json());
}

// Polls the control endpoint until that many uploads are in flight; returns the last count seen.
json waitForInFlight(const TDevsimProcess& sim, long long inFlight, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    json uploads = uploadsOf(sim);
    while (uploads.value("inFlight", -1LL) != inFlight && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uploads = uploadsOf(sim);
    }
    return uploads;
}

// Polls until the device reports that many open connections; returns the last number seen.
std::size_t waitForOpenConnections(const TDevsimProcess& sim, std::size_t open, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t seen = sim.device(0).value("openConnections", std::size_t(0));
    while (seen != open && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = sim.device(0).value("openConnections", std::size_t(0));
    }
    return seen;
}

json device(const char* address, const json& extra)
{
    json entry = {{"address", address}, {"family", "KESTRION"}, {"port", 0}, {"flashMs", 500}, {"saveMs", 500}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        entry[it.key()] = it.value();
    return entry;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Uploads in flight over several devices, whichever way they end.

struct EndCase
{
    const char* label;
    json device; // keys added to each device
    std::function<void(RawUpload&, std::size_t length)> end;
    std::size_t records; // upload records per device afterwards
    int dropped;         // connections each device cut
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.label;
}

class UploadsInFlight : public ::testing::TestWithParam<EndCase>
{
};

TEST_P(UploadsInFlight, AreCountedUntilTheyEnd)
{
    const EndCase& c = GetParam();
    const std::vector<const char*> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    json devices = json::array();
    for (const char* address : addresses)
        devices.push_back(device(address, c.device));
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", devices}})) << sim.failure();
    EXPECT_EQ(uploadsOf(sim), json({{"inFlight", 0}, {"peak", 0}}));

    // Two uploads to each device, each stopped after its head and a little of its body. Not
    // multipart, so a whole one is refused with 400 and starts no outage.
    const std::size_t length = 1024 * kib;
    std::vector<std::unique_ptr<RawUpload>> uploads;
    for (std::size_t i = 0; i < 2 * addresses.size(); ++i) {
        const std::size_t index = i % addresses.size();
        uploads.push_back(std::make_unique<RawUpload>(addresses[index], sim.device(index)["port"].get<int>()));
        ASSERT_TRUE(uploads.back()->connected());
        ASSERT_TRUE(uploads.back()->head("/upgrade.cgi", length));
        ASSERT_EQ(uploads.back()->body(16 * kib), 16 * kib);
    }
    EXPECT_EQ(waitForInFlight(sim, 6), json({{"inFlight", 6}, {"peak", 6}}));

    // Reads meanwhile are no uploads.
    for (std::size_t index = 0; index < addresses.size(); ++index)
        EXPECT_EQ(THttp::get(sim.url(index, "/values.xml")).status, 200);
    EXPECT_EQ(uploadsOf(sim), json({{"inFlight", 6}, {"peak", 6}}));

    for (auto& upload : uploads)
        c.end(*upload, length);
    EXPECT_EQ(waitForInFlight(sim, 0), json({{"inFlight", 0}, {"peak", 6}}));
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        const json after = sim.device(index);
        EXPECT_EQ(after["droppedConnections"], c.dropped);
        ASSERT_EQ(after["uploads"].size(), c.records);
        for (const json& record : after["uploads"])
            EXPECT_EQ(record["bodyBytes"], length);
    }

    // The count goes on from there: one more upload is one in flight, the peak stays.
    const int port = sim.device(1)["port"];
    RawUpload more(addresses[1], port);
    ASSERT_TRUE(more.head("/setup.xml", length));
    ASSERT_EQ(more.body(8 * kib), 8 * kib);
    EXPECT_EQ(waitForInFlight(sim, 1), json({{"inFlight", 1}, {"peak", 6}}));
    more.reset();
    EXPECT_EQ(waitForInFlight(sim, 0), json({{"inFlight", 0}, {"peak", 6}}));
}

namespace {

const std::vector<EndCase> endCases = {
    {"AnsweredOnceWhole", json::object(),
     [](RawUpload& upload, std::size_t length) {
         const std::size_t rest = length - upload.bodySent();
         EXPECT_EQ(upload.body(rest), rest);
         EXPECT_EQ(upload.reply(5000).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
     },
     2, 0},
    {"ClientClosesMidBody", json::object(), [](RawUpload& upload, std::size_t) { upload.close(); }, 0, 0},
    {"ClientResetsMidBody", json::object(), [](RawUpload& upload, std::size_t) { upload.reset(); }, 0, 0},
    {"DeviceDropsMidBody",
     {{"fault", "upload-drop"}, {"dropAfterBytes", 64 * kib}},
     [](RawUpload& upload, std::size_t length) {
         upload.body(length - upload.bodySent(), 500);
         EXPECT_EQ(upload.reply(5000), "") << "cut without an answer";
     },
     0,
     2},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Ends, UploadsInFlight, ::testing::ValuesIn(endCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.label; });

TEST(UploadsInFlight, EachUploadOnAKeptAliveConnectionCounts)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({device("127.0.0.2", json::object())})}})) << sim.failure();
    RawUpload connection("127.0.0.2", sim.device(0)["port"].get<int>());
    ASSERT_TRUE(connection.get("/values.xml"));
    std::string reply = connection.reply(5000);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    connection.skipBody(reply);
    EXPECT_EQ(uploadsOf(sim), json({{"inFlight", 0}, {"peak", 0}}));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(connection.head("/nowhere.cgi", 40 * kib));
        ASSERT_EQ(connection.body(20 * kib), 20 * kib);
        EXPECT_EQ(waitForInFlight(sim, 1), json({{"inFlight", 1}, {"peak", 1}}));
        ASSERT_EQ(connection.body(20 * kib), 20 * kib);
        reply = connection.reply(5000);
        ASSERT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
        connection.skipBody(reply);
        EXPECT_EQ(waitForInFlight(sim, 0), json({{"inFlight", 0}, {"peak", 1}}));
    }
    const json records = sim.device(0)["uploads"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["bodyBytes"], 40 * kib);
}

// What the device keeps of a connection goes with it, whatever the connection carried and
// however it ended, so many connections over a long run cost no more than the open ones.
TEST(UploadsInFlight, ConnectionRecordsGoWithTheirConnections)
{
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({device("127.0.0.2", json::object())})}})) << sim.failure();
    const int port = sim.device(0)["port"];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawUpload>> clients;
        for (int i = 0; i < 90; ++i) {
            clients.push_back(std::make_unique<RawUpload>("127.0.0.2", port));
            RawUpload& client = *clients.back();
            ASSERT_TRUE(client.connected());
            if (i % 3 == 1) {
                ASSERT_TRUE(client.get("/values.xml"));
                ASSERT_EQ(client.reply(5000).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            } else if (i % 3 == 2) {
                ASSERT_TRUE(client.head("/upgrade.cgi", 64 * kib));
                ASSERT_EQ(client.body(4 * kib), 4 * kib);
            } // the others say nothing
        }
        EXPECT_EQ(waitForOpenConnections(sim, 90), 90u);
        EXPECT_EQ(waitForInFlight(sim, 30), json({{"inFlight", 30}, {"peak", 30}}));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (i % 2 == 0)
                clients[i]->close();
            else
                clients[i]->reset();
        }
        EXPECT_EQ(waitForOpenConnections(sim, 0), 0u);
        EXPECT_EQ(waitForInFlight(sim, 0), json({{"inFlight", 0}, {"peak", 30}}));
    }
}

// ---------------------------------------------------------------------------------------------
// upload-stall

enum class Leave { Close, Reset };

struct StallCase
{
    const char* label;
    json device;           // keys added to the stalling device
    std::size_t threshold; // the stallAfterBytes in force
    std::size_t length;    // of the body the client tries to send
    bool sendingStops;     // the body does not fit into the socket buffers on the way
    bool midBody;          // false: the body is shorter than the threshold and arrives whole
    Leave leave;
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.label;
}

class UploadStall : public ::testing::TestWithParam<StallCase>
{
};

TEST_P(UploadStall, StopsReadingAndNeverAnswers)
{
    const StallCase& c = GetParam();
    json stalling = device("127.0.0.5", {{"fault", "upload-stall"}});
    for (auto it = c.device.begin(); it != c.device.end(); ++it)
        stalling[it.key()] = it.value();
    TDevsimProcess sim;
    ASSERT_TRUE(sim.start({{"devices", json::array({stalling})}})) << sim.failure();

    RawUpload upload("127.0.0.5", sim.device(0)["port"].get<int>());
    ASSERT_TRUE(upload.head("/upgrade.cgi", c.length));
    const std::size_t sent = upload.body(c.length, 700);
    if (c.sendingStops) {
        EXPECT_LT(sent, c.length);
        EXPECT_EQ(upload.body(c.length - sent, 300), 0u) << "the socket takes no more";
    } else {
        EXPECT_EQ(sent, c.length);
    }
    EXPECT_EQ(upload.reply(1500), "") << "no answer";
    EXPECT_TRUE(upload.quiet()) << "and the connection stays";

    const json stalled = sim.state();
    EXPECT_EQ(stalled["uploads"], json({{"inFlight", c.midBody ? 1 : 0}, {"peak", 1}}));
    const json device0 = stalled["devices"][0];
    ASSERT_EQ(device0["uploads"].size(), 1u);
    const json record = device0["uploads"][0];
    EXPECT_EQ(record["outcome"], "stalled");
    EXPECT_TRUE(record["status"].is_null());
    EXPECT_EQ(record["kind"], "firmware");
    EXPECT_EQ(record["path"], "/upgrade.cgi");
    EXPECT_EQ(record["contentType"], "application/octet-stream");
    if (c.midBody) {
        EXPECT_EQ(record["contentLength"], c.length);
        // It stops within one read of the threshold.
        EXPECT_GE(record["bodyBytes"].get<std::size_t>(), c.threshold);
        EXPECT_LT(record["bodyBytes"].get<std::size_t>(), std::min(c.threshold + 64 * kib, c.length));
    } else {
        EXPECT_EQ(record["bodyBytes"], c.length);
    }

    // Reads go on as usual meanwhile.
    for (const char* path : {"/values.xml", "/setup.xml"})
        EXPECT_EQ(THttp::get(sim.url(0, path)).status, 200) << path;

    if (c.leave == Leave::Reset)
        upload.reset();
    else
        upload.close();
    EXPECT_EQ(waitForInFlight(sim, 0), json({{"inFlight", 0}, {"peak", 1}}));
    EXPECT_EQ(waitForOpenConnections(sim, 0), 0u) << "the device let the connection go";
    const json after = sim.device(0);
    EXPECT_EQ(after["state"], "up");
    EXPECT_EQ(after["version"], "1.0.0");
    EXPECT_EQ(after["uploads"].size(), 1u) << "recorded once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadStall,
    ::testing::Values(
        // Megabytes: the buffers on the way fill up and the client's sending stops.
        StallCase{"MegabytesClientResets", json::object(), 64 * kib, 8 * 1024 * kib, true, true, Leave::Reset},
        StallCase{"ThresholdFromTheScenario",
                  {{"stallAfterBytes", 300000}},
                  300000,
                  8 * 1024 * kib,
                  true,
                  true,
                  Leave::Reset},
        // The rest of the body fits into the device's socket buffer, so the client's close gets
        // through behind it.
        StallCase{"RestInTheBufferClientCloses", json::object(), 64 * kib, 96 * kib, false, true, Leave::Close},
        StallCase{"ShorterBodyArrivesWholeUnanswered", json::object(), 64 * kib, 16 * kib, false, false, Leave::Close}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.label; });
