/*
 * Runs a TUdpResponder on a libevent base driven by a thread of its own, answering searches with a
 * list of generated devices and recording each setup request it receives. The constructor fills
 * the device list, starts the responder on the given address and port, keeps the port it got, and
 * only then starts the loop thread. Stop, also run by the destructor, wakes the loop through an
 * event that breaks it, joins the thread and frees the responder before the base. A mutex guards
 * the devices, the recorded setups and the status and message given back to setups, because the
 * responder's callbacks read them on the loop thread while the test calls Refuse, Setups and
 * Devices on its own thread.
 */
#pragma once

// A device simulator's UDP answer on a loop thread of its own, with made-up devices, for the
// tests of the device library and the search wrapper.

#include "TUdpResponder.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zlmtest {

// Device i: every field distinct enough that a field copied from the wrong offset shows.
inline TUdpResponder::Device MakeDevice(unsigned AIndex)
{
    TUdpResponder::Device device;
    device.token = 0x5000 + AIndex;
    ZlmDeviceEntry& e = device.entry;
    std::snprintf(e.name, sizeof e.name, "Device-%04d", AIndex);
    std::snprintf(e.address, sizeof e.address, "127.0.%u.%u", (AIndex / 250) % 250u, AIndex % 250u + 2);
    e.number1 = static_cast<uint16_t>(100 + AIndex);
    e.httpPort = static_cast<uint16_t>(8000 + AIndex);
    std::snprintf(e.settingText1, sizeof e.settingText1, "255.255.255.0");
    std::snprintf(e.settingText2, sizeof e.settingText2, "127.0.0.254");
    std::snprintf(e.settingText3, sizeof e.settingText3, "192.0.2.53");
    std::snprintf(e.settingText4, sizeof e.settingText4, "setting-four");
    std::snprintf(e.version, sizeof e.version, "2.1.%d", AIndex);
    std::snprintf(e.model, sizeof e.model, "Kestrion model %d", AIndex % 7);
    e.number6 = 6;
    e.number2 = 0xBEEF;
    e.number7 = 7;
    e.number8 = 8;
    std::snprintf(e.text2, sizeof e.text2, "text-two");
    e.number9 = 9;
    e.number5 = 5;
    e.flag3 = 3;
    e.flag1 = 1;
    e.flag2 = 2;
    e.flag5 = 55;
    e.flag4 = 4;
    e.deviceType = 2;
    e.number4 = 4;
    e.number3 = 3;
    e.number11 = 0x1234;
    e.number10 = 10;
    e.typeExtension = 1;
    std::snprintf(e.text3, sizeof e.text3, "text-three");
    std::snprintf(e.text4, sizeof e.text4, "the fourth text, longer than the others");
    return device;
}

class TTestResponder
{
public:
    explicit TTestResponder(int ACount, const std::string& AAddress = "127.0.0.1", uint16_t APort = 0)
    {
        // The static's initializer runs evthread_use_pthreads once per process and before any base
        // is made, which libevent needs before a base is used from two threads, as Stop does with
        // event_active.
        static const int threadsReady = evthread_use_pthreads();
        (void)threadsReady;
        for (int i = 0; i < ACount; ++i)
            devices.push_back(MakeDevice(i));
        base = event_base_new();
        // The first callback hands out a copy of the device list taken under the lock; the second
        // stores the setup request and answers with the status and message last given to Refuse, 0
        // and empty until then.
        responder = std::make_unique<TUdpResponder>(
            base,
            [this] {
                std::lock_guard<std::mutex> guard(mutex);
                return devices;
            },
            [this](const zlmapi::TSearchProtocol::SetupRequest& ARequest, std::string& AMessage) {
                std::lock_guard<std::mutex> guard(mutex);
                setups.push_back(ARequest);
                AMessage = refusal;
                return status;
            });
        std::string error;
        if (!responder->start(AAddress, APort, error))
            throw std::runtime_error(error);
        // With APort 0 the socket gets some free port; the real one is kept here so Target can
        // name it.
        port = responder->port();
        // Stopping through an event: a loopbreak before the loop runs would be forgotten.
        stopEvent = event_new(
            base, -1, 0,
            [](evutil_socket_t, short, void* ABase) { event_base_loopbreak(static_cast<event_base*>(ABase)); }, base);
        // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop running even with nothing pending, so only the
        // stop event ends it.
        loop = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }

    ~TTestResponder() { Stop(); }

    void Stop()
    {
        // After a first Stop the thread is no longer joinable, so a second call, such as the
        // destructor's, does nothing.
        if (!loop.joinable())
            return;
        // Activated from the test thread, the event's callback runs on the loop thread and breaks
        // the loop there.
        event_active(stopEvent, EV_READ, 0);
        loop.join();
        // The responder goes before the event base it was started on is freed.
        responder.reset();
        event_free(stopEvent);
        event_base_free(base);
    }

    uint16_t Port() const { return port; }
    std::string Target() const { return "127.0.0.1:" + std::to_string(port); }

    void Refuse(int AStatus, const std::string& AMessage)
    {
        std::lock_guard<std::mutex> guard(mutex);
        status = AStatus;
        refusal = AMessage;
    }

    std::vector<zlmapi::TSearchProtocol::SetupRequest> Setups()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return setups;
    }

    std::vector<TUdpResponder::Device> Devices()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return devices;
    }

private:
    std::mutex mutex;
    std::vector<TUdpResponder::Device> devices;
    std::vector<zlmapi::TSearchProtocol::SetupRequest> setups;
    int status = 0;
    std::string refusal;
    event_base* base = nullptr;
    event* stopEvent = nullptr;
    std::unique_ptr<TUdpResponder> responder;
    std::thread loop;
    uint16_t port = 0;
};

} // namespace zlmtest
