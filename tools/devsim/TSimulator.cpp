#include "TSimulator.h"

#include "TControlServer.h"
#include "TSimDevice.h"
#include "TStorageServer.h"

#include <event2/event.h>

#include <csignal>
#include <stdexcept>

TSimulator::TSimulator(const TScenario& scenario) : scenario_(scenario), base_(event_base_new())
{
    if (!base_)
        throw std::runtime_error("cannot create the event loop");
}

TSimulator::~TSimulator()
{
    control_.reset();
    storage_.reset();
    devices_.clear();
    if (sigint_)
        event_free(sigint_);
    if (sigterm_)
        event_free(sigterm_);
    event_base_free(base_);
}

bool TSimulator::start(std::string& error)
{
    devices_.reserve(scenario_.devices.size());
    for (std::size_t i = 0; i < scenario_.devices.size(); ++i) {
        devices_.push_back(std::make_unique<TSimDevice>(base_, scenario_.devices[i], i));
        if (!devices_.back()->start(error))
            return false;
    }
    if (scenario_.storage.enabled) {
        storage_ = std::make_unique<TStorageServer>(base_, scenario_.storage);
        if (!storage_->start(error))
            return false;
    }
    control_ = std::make_unique<TControlServer>(base_, devices_, storage_);
    if (!control_->start(scenario_.controlAddress, scenario_.controlPort, error))
        return false;
    sigint_ = evsignal_new(base_, SIGINT, onSignal, base_);
    sigterm_ = evsignal_new(base_, SIGTERM, onSignal, base_);
    evsignal_add(sigint_, nullptr);
    evsignal_add(sigterm_, nullptr);
    return true;
}

std::string TSimulator::readyLine() const
{
    std::string line = "ready devices=" + std::to_string(devices_.size()) + " control=" + scenario_.controlAddress +
                       ":" + std::to_string(control_->port()) + " storage=";
    if (storage_)
        line += storage_->address() + ":" + std::to_string(storage_->port());
    else
        line += "none";
    return line;
}

void TSimulator::run()
{
    event_base_dispatch(base_);
}

void TSimulator::onSignal(int, short, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}
