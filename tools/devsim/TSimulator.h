#pragma once

#include "TScenario.h"
#include "TUploadGauge.h"

#include <memory>
#include <string>
#include <vector>

class TControlServer;
class TSimDevice;
class TStorageServer;
class TUdpResponder;
struct event;
struct event_base;

// The whole simulation on one event loop: the devices, the firmware storage and the control endpoint.
class TSimulator
{
public:
    explicit TSimulator(const TScenario& scenario);
    ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Opens every listener. False with error set when one cannot be opened.
    bool start(std::string& error);
    // "ready devices=N control=ADDR:PORT storage=ADDR:PORT|none udp=ADDR:PORT|none"
    std::string readyLine() const;
    // Runs until SIGINT or SIGTERM.
    void run();
    const std::vector<std::unique_ptr<TSimDevice>>& devices() const { return devices_; }

private:
    static void onSignal(int signal, short what, void* arg);
    bool startUdp(std::string& error);

    TScenario scenario_;
    event_base* base_;
    TUploadGauge uploads_;
    std::vector<std::unique_ptr<TSimDevice>> devices_;
    std::unique_ptr<TStorageServer> storage_;
    std::unique_ptr<TControlServer> control_;
    std::unique_ptr<TUdpResponder> udp_;
    event* sigint_ = nullptr;
    event* sigterm_ = nullptr;
};
