#pragma once

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// zlm-devsim started as a child process for one test: waits for its ready line, reads its
// control endpoint and ends it again.
class TDevsimProcess
{
public:
    TDevsimProcess() = default;
    // Ends a simulator still running with SIGTERM; an unclean end or any complaint on stderr
    // (sanitizer reports included) fails the test that used it.
    ~TDevsimProcess();
    TDevsimProcess(const TDevsimProcess&) = delete;
    TDevsimProcess& operator=(const TDevsimProcess&) = delete;

    // Writes the scenario to a file and starts the simulator with it (plus the extra arguments).
    // False, with the reason in failure, when it ends or stays silent instead of getting ready.
    bool start(const nlohmann::json& scenario, const std::vector<std::string>& extra = {});
    bool startArgs(const std::vector<std::string>& args);
    // Sends the signal and returns the exit status (128 + signal when it died of one).
    int stop(int signal = SIGTERM);
    // What the simulator wrote on stderr up to its end (complete after stop()).
    const std::string& errors() const { return errors_; }

    nlohmann::json state() const;
    nlohmann::json device(std::size_t index) const;
    std::string url(std::size_t device, const std::string& path) const;
    // Polls the control endpoint until the device is in the state; false after the time-out.
    bool waitForState(std::size_t device, const std::string& state, int timeoutMs = 10000) const;
    // Polls until the device has booted that often (1 at start, one more after each outage) and is up.
    bool waitForBoots(std::size_t device, int boots, int timeoutMs = 10000) const;

    const std::string& readyLine() const { return readyLine_; }
    // The simulator's resident memory in kB (VmRSS), or -1 when it is not running.
    long residentKb() const;
    const std::string& failure() const { return failure_; }
    std::string storageEndpoint() const; // "ADDR:PORT" from the ready line

    // Runs the simulator to its end (it must fail), returning the exit status and what it wrote on stderr.
    static int runToExit(const std::vector<std::string>& args, std::string& errorText, int timeoutMs = 10000);
    static std::string writeScenario(const nlohmann::json& scenario);

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string errors_;
    std::string scenarioPath_;
    std::string readyLine_;
    std::string failure_;
    std::string control_;
};
