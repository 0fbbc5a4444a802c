/*
 * Runs the simulator binary named by ZLM_DEVSIM as a child process through posix_spawn, with its
 * stdout and stderr on pipes. startArgs waits up to 20 s for a first stdout line that starts with
 * "ready ", and the control and storage endpoints are taken from that line's key=value fields.
 * Later queries go to the control endpoint over HTTP and are parsed as JSON. stderr is only
 * drained once the child has ended, in stop(), which the destructor calls; the destructor then
 * fails the current test on a non-zero status or on any stderr text. runToExit is a separate
 * one-shot path for runs that end by themselves.
 */
#include "TDevsimProcess.h"

#include "THttp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Both pipes are close-on-exec, so the child keeps only the ends it dup2'd onto 1 and 2. The
// parent closes its write ends afterwards, so its reads see end of file once the child exits.
// Returns -1 when the spawn fails; the read ends are still handed out in that case.
pid_t spawn(const std::vector<std::string>& args, int& outRead, int& errRead)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    std::string program = ZLM_DEVSIM;
    argv.push_back(program.data());
    // argv needs non-const char pointers, so it points into copies of the arguments. These copies
    // must live until posix_spawn returns.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    outRead = out[0];
    errRead = err[0];
    return pid;
}

// Reads until a line ends or the deadline passes.
bool readLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline)
{
    // Reads one byte at a time so that nothing past the newline is taken out of the pipe. A poll
    // that times out loops back to the deadline check, and end of file or a read error returns
    // false with the partial line kept in line.
    line.clear();
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

// Blocks until end of file, so it is only called once the child has exited and no writer is left.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string field(const std::string& line, const std::string& key)
{
    std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return {};
    // Adding key.size() + 2 skips the space and the equals sign as well as the key.
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

} // namespace

TDevsimProcess::~TDevsimProcess()
{
    if (pid_ > 0) {
        // SIGTERM is expected to give a clean exit with status 0. Anything else, or any text on
        // stderr, is reported against the test that is running.
        const int status = stop(SIGTERM);
        if (status != 0 || !errors_.empty())
            ADD_FAILURE() << "zlm-devsim ended with status " << status << ": " << errors_;
    }
    if (stdout_ >= 0)
        close(stdout_);
    if (stderr_ >= 0)
        close(stderr_);
    // Removes the temporary scenario file that start() wrote.
    if (!scenarioPath_.empty())
        std::remove(scenarioPath_.c_str());
}

std::string TDevsimProcess::writeScenario(const nlohmann::json& scenario)
{
    // mkstemp replaces the X's in place and creates the file, so path holds the real unique name
    // afterwards.
    char path[] = "/tmp/zlm-devsim-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    const std::string text = scenario.dump(2);
    ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    // A short write gives an empty path, which start() still passes on as the --scenario argument.
    return written == static_cast<ssize_t>(text.size()) ? path : "";
}

bool TDevsimProcess::start(const nlohmann::json& scenario, const std::vector<std::string>& extra)
{
    scenarioPath_ = writeScenario(scenario);
    std::vector<std::string> args = {"--scenario", scenarioPath_};
    args.insert(args.end(), extra.begin(), extra.end());
    return startArgs(args);
}

bool TDevsimProcess::startArgs(const std::vector<std::string>& args)
{
    int errFd = -1;
    pid_ = spawn(args, stdout_, errFd);
    if (pid_ < 0) {
        failure_ = "cannot start " ZLM_DEVSIM;
        return false;
    }
    // Twenty seconds covers a slow start under sanitizers. A child that ends early closes the
    // pipe, and readLine then returns false at once.
    const bool ready = readLine(stdout_, readyLine_, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // rfind with position 0 only tests whether the line starts with "ready ".
    if (!ready || readyLine_.rfind("ready ", 0) != 0) {
        // The child is killed and reaped before its stderr is read, so readAll meets end of file
        // instead of blocking.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        failure_ = "not ready: \"" + readyLine_ + "\" " + readAll(errFd);
        close(errFd);
        return false;
    }
    // stderr is kept open but left unread until stop(), so the child's complaints are gathered in
    // one piece at the end.
    stderr_ = errFd;
    control_ = field(readyLine_, "control");
    return true;
}

int TDevsimProcess::stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms for up to 10 s, then falls back to SIGKILL and a blocking wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (stderr_ >= 0) {
        errors_ = readAll(stderr_);
        close(stderr_);
        stderr_ = -1;
    }
    // A signal death is reported shell-style: death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TDevsimProcess::storageEndpoint() const
{
    return field(readyLine_, "storage");
}

nlohmann::json TDevsimProcess::state() const
{
    THttp::Result result = THttp::get("http://" + control_ + "/state");
    // With exceptions turned off, a reply that is not valid JSON yields a discarded value instead
    // of throwing.
    return nlohmann::json::parse(result.body, nullptr, false);
}

nlohmann::json TDevsimProcess::device(std::size_t index) const
{
    THttp::Result result = THttp::get("http://" + control_ + "/devices/" + std::to_string(index));
    return nlohmann::json::parse(result.body, nullptr, false);
}

std::string TDevsimProcess::url(std::size_t index, const std::string& path) const
{
    nlohmann::json d = device(index);
    // Asks the control endpoint on every call, so the URL follows whatever port the simulator
    // chose. Missing fields leave an empty address and port 0.
    return "http://" + d.value("address", std::string()) + ":" + std::to_string(d.value("port", 0)) + path;
}

bool TDevsimProcess::waitForState(std::size_t index, const std::string& state, int timeoutMs) const
{
    // Polls every 20 ms. Each poll is a full HTTP request to the control endpoint.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (device(index).value("state", std::string()) == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool TDevsimProcess::waitForBoots(std::size_t index, int boots, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json d = device(index);
        // Both conditions must hold: the boot count alone would already pass while a device is
        // still starting after its second boot.
        if (d.value("boots", 0) >= boots && d.value("state", std::string()) == "up")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Uses its own child and pipes, independent of any running instance. stdout is never read; stderr
// is read only after the child has ended or been killed.
int TDevsimProcess::runToExit(const std::vector<std::string>& args, std::string& errorText, int timeoutMs)
{
    int outFd = -1;
    int errFd = -1;
    pid_t pid = spawn(args, outFd, errFd);
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    errorText = readAll(errFd);
    close(outFd);
    close(errFd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long TDevsimProcess::residentKb() const
{
    if (pid_ <= 0)
        return -1;
    // Reads the Linux-only /proc/<pid>/status. The line looks like "VmRSS:   12345 kB", and stol
    // skips the spaces and stops at " kB".
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
