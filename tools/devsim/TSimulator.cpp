/*
 * Builds and runs the whole simulation on one libevent loop. start creates one TSimDevice per
 * scenario device, all sharing the upload gauge, then the optional storage server, the optional
 * UDP search responder and the control server, and last the SIGINT and SIGTERM handlers that break
 * the loop. The UDP responder is not handed the devices: it gets two lambdas, one that lists the
 * devices answering right now and one that applies setup sends, with each device's kept settings
 * in a shared vector indexed like devices_. The destructor frees the servers before the devices,
 * and the event base after every event on it.
 */
#include "TSimulator.h"

#include "TControlServer.h"
#include "TFamilyInfo.h"
#include "TSimDevice.h"
#include "TStorageServer.h"
#include "TUdpResponder.h"

#include <event2/event.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace {

// Copies at most Width - 1 bytes and zeroes the rest, so the field always ends in a zero; a
// 40-character name in a 32-byte field keeps 31 characters.
template<std::size_t Width>
void putText(char (&field)[Width], const std::string& text)
{
    const std::size_t n = std::min(text.size(), Width - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, Width - n);
}

// Stops at the first zero or at the full width, so a field filled by fillText with no terminator
// still reads back within bounds.
template<std::size_t Width>
std::string getText(const char (&field)[Width])
{
    return std::string(field, strnlen(field, Width));
}

// Every byte of the field taken, no terminating zero: the text, then filler to the end.
template<std::size_t Width>
void fillText(char (&field)[Width], const std::string& text)
{
    // "abc" in an 8-byte field becomes "abc~~~~~"; text longer than the field is cut at Width
    // bytes.
    for (std::size_t i = 0; i < Width; ++i)
        field[i] = i < text.size() ? text[i] : '~';
}

// A device that is flashing, saving or down does not answer on the network at all.
bool answersUdp(const TSimDevice& device)
{
    // Rebinding is silent as well; only Up and Refusing answer searches and setup sends.
    const TSimDevice::State state = device.state();
    return state != TSimDevice::State::Flashing && state != TSimDevice::State::Saving &&
           state != TSimDevice::State::Down && state != TSimDevice::State::Rebinding;
}

// The search answer of a device: what it is now, plus the settings earlier setup sends gave it.
ZlmDeviceEntry udpEntry(const TSimDevice& device, const ZlmDeviceEntry& settings)
{
    // Starts from the kept settings, so values from earlier setup sends survive, then overwrites
    // the identity fields from the live device.
    ZlmDeviceEntry entry = settings;
    const TDeviceProfile& profile = device.profile();
    putText(entry.name, device.name());
    putText(entry.address, profile.address);
    entry.httpPort = device.port();
    putText(entry.version, device.version());
    putText(entry.model, profile.family->namePrefix + " model " + std::to_string(profile.model));
    // The catalogue number is the type plus ten thousand times the extension.
    entry.deviceType = static_cast<uint16_t>(profile.model % 10000);
    // Model 12345 gives type 2345 and extension 1; the uint8_t cast wraps for models of 2,560,000
    // and above.
    entry.typeExtension = static_cast<uint8_t>(profile.model / 10000);
    // Every text field is refilled to its full width with no zero; fields set earlier are read
    // back first, so only their terminator and zero padding turn into filler.
    if (profile.udpAnswer == TDeviceProfile::UdpAnswer::Unterminated) {
        fillText(entry.name, device.name());
        fillText(entry.address, profile.address);
        fillText(entry.settingText1, getText(entry.settingText1));
        fillText(entry.settingText2, getText(entry.settingText2));
        fillText(entry.settingText3, getText(entry.settingText3));
        fillText(entry.settingText4, getText(entry.settingText4));
        fillText(entry.version, device.version());
        fillText(entry.model, getText(entry.model));
        fillText(entry.text2, getText(entry.text2));
        fillText(entry.text3, getText(entry.text3));
        fillText(entry.text4, getText(entry.text4));
    }
    return entry;
}

// Unterminated lands on Normal here: its oddity is in the field contents udpEntry builds, not in
// the datagram length.
TUdpResponder::Shape udpShape(TDeviceProfile::UdpAnswer answer)
{
    switch (answer) {
    case TDeviceProfile::UdpAnswer::Truncated:
        return TUdpResponder::Shape::Truncated;
    case TDeviceProfile::UdpAnswer::Oversized:
        return TUdpResponder::Shape::Oversized;
    default:
        return TUdpResponder::Shape::Normal;
    }
}

} // namespace

TSimulator::TSimulator(const TScenario& scenario) : scenario_(scenario), base_(event_base_new())
{
    // Throwing here means every other member can rely on base_ being valid.
    if (!base_)
        throw std::runtime_error("cannot create the event loop");
}

// udp_ goes first because its lambdas capture this and read devices_; control_ goes before
// storage_ and devices_, which it was given; the base is freed last.
TSimulator::~TSimulator()
{
    udp_.reset();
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
    // On any failure start returns at once, and whatever was built stays in the members for the
    // destructor. Device i later answers UDP with token i + 1.
    for (std::size_t i = 0; i < scenario_.devices.size(); ++i) {
        devices_.push_back(std::make_unique<TSimDevice>(base_, scenario_.devices[i], i, uploads_));
        if (!devices_.back()->start(error))
            return false;
    }
    if (scenario_.storage.enabled) {
        storage_ = std::make_unique<TStorageServer>(base_, scenario_.storage);
        if (!storage_->start(error))
            return false;
    }
    // With no UDP address there is no responder; startUdp may also succeed without one.
    if (!scenario_.udpAddress.empty() && !startUdp(error))
        return false;
    // Built after devices_ and storage_ are filled, since it is handed both.
    control_ = std::make_unique<TControlServer>(base_, devices_, storage_, uploads_);
    if (!control_->start(scenario_.controlAddress, scenario_.controlPort, error))
        return false;
    // The signal events carry base_, not this, because onSignal only has to break the loop.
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
    line += " udp=";
    if (udp_)
        line += scenario_.udpAddress + ":" + std::to_string(udp_->port());
    else
        line += "none";
    return line;
}

// One socket answers for every device (token = index + 1). Setup sends rename a device and
// keep its other settable values; the address cannot change here.
bool TSimulator::startUdp(std::string& error)
{
    // One zeroed entry per device; shared so both lambdas keep it alive for as long as the
    // responder holds them.
    auto settings = std::make_shared<std::vector<ZlmDeviceEntry>>(devices_.size());
    // Rebuilt on every search, so state, name and version changes show in the next answer without
    // telling the responder.
    auto devices = [this, settings] {
        std::vector<TUdpResponder::Device> answering;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (answersUdp(*devices_[i]))
                answering.push_back(
                    {i + 1, udpEntry(*devices_[i], (*settings)[i]), udpShape(devices_[i]->profile().udpAnswer)});
        }
        return answering;
    };
    auto setup = [this, settings](const zlmapi::TSearchProtocol::SetupRequest& request, std::string& message) {
        // With three devices, tokens 1 to 3 are valid; 0 or 4 gets status 1.
        if (request.token == 0 || request.token > devices_.size()) {
            message = "Unknown device";
            return 1;
        }
        const std::size_t index = request.token - 1;
        TSimDevice& device = *devices_[index];
        if (!answersUdp(device)) {
            message = "The device is restarting";
            return 3;
        }
        // This comes before the address check, so command sends are acknowledged whatever address
        // they carry.
        if (request.entry.command != 0)
            return 0; // acknowledged; a simulated device has no command to carry out
        // A send carrying any other address gets status 2 and changes nothing, not even the name.
        if (getText(request.entry.address) != device.profile().address) {
            message = "The simulator cannot change a device's address";
            return 2;
        }
        device.rename(getText(request.entry.name));
        // The name lives in the device; the remaining values go into the entry that udpEntry
        // starts from.
        ZlmDeviceEntry& kept = (*settings)[index];
        kept.number1 = request.entry.number1;
        std::memcpy(kept.settingText1, request.entry.settingText1, sizeof kept.settingText1);
        std::memcpy(kept.settingText2, request.entry.settingText2, sizeof kept.settingText2);
        std::memcpy(kept.settingText3, request.entry.settingText3, sizeof kept.settingText3);
        std::memcpy(kept.settingText4, request.entry.settingText4, sizeof kept.settingText4);
        kept.flag1 = request.entry.flag1;
        kept.flag2 = request.entry.flag2;
        kept.flag3 = request.entry.flag3;
        kept.flag4 = request.entry.flag4;
        return 0;
    };
    udp_ = std::make_unique<TUdpResponder>(base_, devices, setup);
    udp_->setFlood(scenario_.udpFlood);
    std::string udpError;
    if (udp_->start(scenario_.udpAddress, scenario_.udpPort, udpError))
        return true;
    // Dropped so that readyLine reports "udp=none".
    udp_.reset();
    // A bind failure stops start only when the scenario set the UDP endpoint explicitly.
    if (scenario_.udpExplicit) {
        error = udpError;
        return false;
    }
    // Another simulator on this host answers there already: this one still serves its devices,
    // and its ready line says "udp=none". Nothing goes to stderr, where a complaint means a fault.
    return true;
}

// Blocks until onSignal breaks the loop or no events are left.
void TSimulator::run()
{
    event_base_dispatch(base_);
}

// The loop stops after the current callback; run then returns and teardown is left to the owner.
void TSimulator::onSignal(int, short, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}
