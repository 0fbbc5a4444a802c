#pragma once

#include "TSearchProtocol.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct event;
struct event_base;

// Answers UDP device searches and setup sends for every simulated device through one socket on
// the simulator's event loop (the protocol is docs/udp-search-protocol.md). It knows nothing of
// devices itself: it asks for their entries at each search and hands each setup send on.
class TUdpResponder
{
public:
    // What goes on the wire: the answer as the protocol has it, or broken on purpose.
    enum class Shape {
        Normal,
        Truncated, // cut off inside the entry
        Oversized, // followed by filler up to the largest datagram UDP carries
    };

    struct Device
    {
        uint64_t token = 0; // stays the same for the device; setup sends name it
        ZlmDeviceEntry entry{};
        Shape shape = Shape::Normal;
    };

    static constexpr std::size_t TruncatedSize = 300;
    static constexpr std::size_t OversizedSize = 65507;

    // The devices as they are now, in the order they answer.
    using DevicesFn = std::function<std::vector<Device>()>;
    // Applies a setup send to the device with that token; returns 0, or a status with the reason.
    using SetupFn = std::function<int(const zlmapi::TSearchProtocol::SetupRequest& request, std::string& message)>;

    TUdpResponder(event_base* base, DevicesFn devices, SetupFn setup);
    ~TUdpResponder();
    TUdpResponder(const TUdpResponder&) = delete;
    TUdpResponder& operator=(const TUdpResponder&) = delete;

    // Binds the socket ("0.0.0.0" also hears broadcasts). False with error set when it cannot.
    bool start(const std::string& address, uint16_t port, std::string& error);
    void stop();
    uint16_t port() const { return boundPort_; }
    // Every search is also answered by this many fake devices, after the real ones.
    void setFlood(int count) { flood_ = count; }
    // The fake device of a flood answer (0 <= index < the flood count).
    static ZlmDeviceEntry floodEntry(int index);
    static constexpr uint64_t FloodTokenBase = 1000000;

    // Answers sent at most in one turn of the loop; the rest follow a millisecond later, so that
    // a thousand devices do not overrun the searcher's receive buffer at once.
    static constexpr int BurstSize = 64;

    struct Counters
    {
        long searches = 0;
        long setups = 0;
        long answers = 0;
        long ignored = 0; // datagrams that were not requests of the protocol
        long floodAnswers = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    static void onReadable(int fd, short what, void* self);
    static void onSendTimer(int fd, short what, void* self);
    void handle(const uint8_t* data, size_t size, const sockaddr_in& from);
    void queue(std::vector<uint8_t> datagram, const sockaddr_in& to);
    void flush();
    // A flood in progress: its answers are made as they go out, not queued all at once.
    struct Flood
    {
        uint32_t requestId;
        sockaddr_in to;
        int next;
    };
    std::deque<Flood> floods_;
    int flood_ = 0;

    event_base* base_;
    DevicesFn devices_;
    SetupFn setup_;
    int fd_ = -1;
    uint16_t boundPort_ = 0;
    event* readEvent_ = nullptr;
    event* sendTimer_ = nullptr;
    std::deque<std::pair<std::vector<uint8_t>, sockaddr_in>> outgoing_;
    Counters counters_;
};
