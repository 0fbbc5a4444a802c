/*
 * Answers the device search protocol on one UDP socket. Each datagram read is decoded as a search
 * or a setup send, and the answers are queued and sent from a timer in bursts of at most
 * BurstSize, one millisecond apart, instead of from the read callback. A search gets one answer
 * per device the devices callback lists, shaped by its Shape, plus, when a flood count is set,
 * that many made-up answers after the queued ones. A setup send goes to the setup callback, whose
 * status and message are sent back. start first undoes any earlier start.
 */
#include "TUdpResponder.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using zlmapi::TSearchProtocol;

TUdpResponder::TUdpResponder(event_base* base, DevicesFn devices, SetupFn setup)
    : base_(base), devices_(std::move(devices)), setup_(std::move(setup))
{
}

TUdpResponder::~TUdpResponder()
{
    stop();
}

bool TUdpResponder::start(const std::string& address, uint16_t port, std::string& error)
{
    stop();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "UDP search address " + address + " is not a dotted IPv4 address";
        return false;
    }
    // Non-blocking, so onReadable can read until recvfrom fails instead of blocking once the
    // socket is drained.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // No SO_REUSEADDR: two simulators on one port would split the searches between them.
    // SO_BROADCAST lets an answer go back to a broadcast source.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = "UDP search socket " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        stop();
        return false;
    }
    // Gives the port actually chosen when port 0 was asked for.
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    boundPort_ = ntohs(bound.sin_port);
    // The read event persists; sendTimer_ is one-shot and is re-added by queue, handle and flush.
    readEvent_ = event_new(base_, fd_, EV_READ | EV_PERSIST, &TUdpResponder::onReadable, this);
    sendTimer_ = evtimer_new(base_, &TUdpResponder::onSendTimer, this);
    if (!readEvent_ || !sendTimer_ || event_add(readEvent_, nullptr) != 0) {
        error = "UDP search socket: cannot watch it on the event loop";
        stop();
        return false;
    }
    return true;
}

// Queued answers and pending floods are dropped too, so nothing meant for the old socket goes out
// after a restart.
void TUdpResponder::stop()
{
    if (readEvent_)
        event_free(readEvent_);
    if (sendTimer_)
        event_free(sendTimer_);
    readEvent_ = sendTimer_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    boundPort_ = 0;
    outgoing_.clear();
    floods_.clear();
}

void TUdpResponder::onReadable(int fd, short, void* self)
{
    auto* responder = static_cast<TUdpResponder*>(self);
    uint8_t buffer[2048];
    // One wakeup handles every waiting datagram; a datagram longer than 2048 bytes is cut to the
    // buffer.
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0)
            return;
        responder->handle(buffer, static_cast<size_t>(n), from);
        // fd_ changes when a handler stops or restarts the responder; returning then avoids
        // reading a closed descriptor.
        if (responder->fd_ != fd)
            return; // stopped by a handler
    }
}

void TUdpResponder::handle(const uint8_t* data, size_t size, const sockaddr_in& from)
{
    TSearchProtocol::SearchRequest search;
    TSearchProtocol::SetupRequest setup;
    // Search decoding is tried first; a datagram that is neither counts as ignored and gets no
    // reply.
    if (TSearchProtocol::Decode(data, size, search)) {
        ++counters_.searches;
        for (const Device& device : devices_()) {
            auto datagram =
                TSearchProtocol::Encode(TSearchProtocol::SearchAnswer{search.requestId, device.token, device.entry});
            // Truncated resizes the encoded answer to TruncatedSize bytes; Oversized resizes it to
            // OversizedSize, any added bytes being 0xA5.
            if (device.shape == Shape::Truncated)
                datagram.resize(TruncatedSize);
            else if (device.shape == Shape::Oversized)
                datagram.resize(OversizedSize, 0xA5);
            queue(std::move(datagram), from);
        }
        // Each search adds its own flood from index 0, so two searches in a row send two full
        // floods, one after the other.
        if (flood_ > 0) {
            floods_.push_back({search.requestId, from, 0});
            const timeval now{0, 0};
            evtimer_add(sendTimer_, &now);
        }
    } else if (TSearchProtocol::Decode(data, size, setup)) {
        ++counters_.setups;
        TSearchProtocol::SetupAnswer answer{setup.requestId, setup.token, 0, {}};
        // With no setup callback the answer is status 1, "Setup not supported".
        answer.status = setup_ ? setup_(setup, answer.message) : 1;
        if (!setup_)
            answer.message = "Setup not supported";
        queue(TSearchProtocol::Encode(answer), from);
    } else {
        ++counters_.ignored;
    }
}

void TUdpResponder::queue(std::vector<uint8_t> datagram, const sockaddr_in& to)
{
    const bool idle = outgoing_.empty();
    outgoing_.emplace_back(std::move(datagram), to);
    // Only a datagram entering an empty queue arms the timer; while anything is left, flush
    // re-arms it itself.
    if (idle) {
        const timeval now{0, 0};
        evtimer_add(sendTimer_, &now);
    }
}

void TUdpResponder::onSendTimer(int, short, void* self)
{
    static_cast<TUdpResponder*>(self)->flush();
}

ZlmDeviceEntry TUdpResponder::floodEntry(int index)
{
    ZlmDeviceEntry entry{};
    const auto text = [](char* field, std::size_t width, const std::string& value) {
        std::memcpy(field, value.data(), std::min(value.size(), width - 1));
    };
    char name[32];
    std::snprintf(name, sizeof name, "Flood-%05d", index + 1);
    text(entry.name, sizeof entry.name, name);
    // 127.2.x.y: loopback, where no simulated device listens.
    text(entry.address, sizeof entry.address,
         "127.2." + std::to_string((index >> 8) & 0xff) + "." + std::to_string(index & 0xff));
    text(entry.version, sizeof entry.version, "1.0.0");
    text(entry.model, sizeof entry.model, "Kestrion model 3");
    entry.httpPort = 80;
    entry.deviceType = 3;
    return entry;
}

void TUdpResponder::flush()
{
    int sentNow = 0;
    // Real answers use the burst budget first: with 10 queued, the remaining BurstSize - 10 slots
    // go to flood answers.
    for (; sentNow < BurstSize && !outgoing_.empty(); ++sentNow) {
        const auto& [datagram, to] = outgoing_.front();
        // A lost answer is what UDP allows; the searcher asks again with its next search.
        if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(datagram.size()))
            ++counters_.answers;
        // Popped whether or not sendto succeeded, so a failing send never holds up the queue.
        outgoing_.pop_front();
    }
    // Flood answers follow the real ones at the same pace.
    for (; sentNow < BurstSize && !floods_.empty(); ++sentNow) {
        Flood& flood = floods_.front();
        const auto datagram = TSearchProtocol::Encode(TSearchProtocol::SearchAnswer{
            flood.requestId, FloodTokenBase + static_cast<uint64_t>(flood.next), floodEntry(flood.next)});
        if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&flood.to),
                     sizeof flood.to) == static_cast<ssize_t>(datagram.size())) {
            ++counters_.answers;
            ++counters_.floodAnswers;
        }
        // A flood ends after flood_ answers; flood_ is read at each send, so changing it mid-flood
        // moves where the current one stops.
        if (++flood.next >= flood_)
            floods_.pop_front();
    }
    // Re-armed 1 ms later while anything is left, which caps sending at BurstSize datagrams per
    // millisecond.
    if (!outgoing_.empty() || !floods_.empty()) {
        const timeval later{0, 1000};
        evtimer_add(sendTimer_, &later);
    }
}
