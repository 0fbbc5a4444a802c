// zlm-network-bench: the SDK's XML client against curl on the same 1000 simulated devices,
// the CPU it takes per 1000 reads, and the idle cost of a pump built on TSdkActivity.
//
// Run it through run.sh, which gives it a private network namespace (loopback only).

#include "EventHandler.h"
#include "Session2.h"
#include "TIoXml2.h"
#include "TSdkActivity.h"

#include <event2/event.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zlmapi::TIoXml2;
using zlmapi::TSdkActivity;

// Filled from the long options in main; rounds is kept at least 1 there.
struct Options
{
    int devices = 1000;
    int rounds = 3;
    int idleSeconds = 10;
    std::string app; // program whose idle CPU is measured as well
};

double Seconds(Clock::duration ADuration)
{
    return std::chrono::duration<double>(ADuration).count();
}

// Sums user and system time: RUSAGE_SELF counts every thread of this process, including the pump's
// pacer, while RUSAGE_CHILDREN counts children that have been waited for. Example: 1 s + 250000 µs
// user and 0 s + 500000 µs system gives 1.75 s.
double CpuSeconds(int AWho = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(AWho, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string AddressOf(int AIndex)
{
    const unsigned n = 0x7f000002u + static_cast<unsigned>(AIndex);
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) +
           "." + std::to_string(n & 0xff);
}

// The simulator gets core 0, the clients (this process and curl) core 1, so that both
// clients meet the same conditions whatever else the scheduler does.
void PinToCore(int ACore)
{
    // With a single online CPU, no pinning is done.
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ACore, &set);
    // Pid 0 means the calling thread. The mask is inherited by threads created later and by fork
    // and exec, which is why main pins itself before any pump thread or child starts.
    sched_setaffinity(0, sizeof set, &set);
}

// Allows every online core, up to CPU_SETSIZE, and applies only to the calling thread.
void FreeOfCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (long core = 0; core < sysconf(_SC_NPROCESSORS_ONLN) && core < CPU_SETSIZE; ++core)
        CPU_SET(static_cast<int>(core), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Forks the simulator with its stdout on a pipe and blocks until a line starting with "ready "
// arrives. If the pipe closes first, for example because exec failed and the child ended with 127,
// the whole benchmark exits with 1.
pid_t StartSimulator(int ADevices)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        // The simulator gets SIGTERM if this process dies, so it does not outlive an aborted run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        PinToCore(0);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        const std::string count = std::to_string(ADevices);
        execl(ZLM_DEVSIM, ZLM_DEVSIM, "--devices", count.c_str(), "--family", "KESTRION", "--port", "80",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, output))
        if (std::string(line).rfind("ready ", 0) == 0)
            return pid;
    std::fprintf(stderr, "zlm-devsim did not get ready\n");
    std::exit(1);
}

// One "GUI thread" pass requester, as the application's pump does it: every 1 ms while the
// SDK has work in flight, asleep (until the wake hook) otherwise.
class Pump
{
public:
    explicit Pump(bool AAlwaysPace = false) : alwaysPace(AAlwaysPace)
    {
        // The hook may fire on any thread. It sets woken under the mutex so that a wake arriving
        // while Pace is not waiting is still seen by its next wait.
        TSdkActivity::SetWakeHook([this] {
            std::lock_guard<std::mutex> lock(mutex);
            woken = true;
            wake.notify_all();
        });
        pacer = std::thread([this] {
            // The program's pump thread is not tied to the core of the thread it paces, so
            // this one is free to run on either core as well.
            FreeOfCores();
            Pace();
        });
    }

    // stopping is set under the lock so Pace cannot miss it between checking and waiting. The hook
    // is cleared only after the join, so it never calls into a destroyed Pump.
    ~Pump()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        pacer.join();
        TSdkActivity::SetWakeHook({});
    }

    // Runs the requested passes on the calling thread until ADone holds.
    template<class Done>
    void RunUntil(event_base* ABase, Done ADone)
    {
        // ADone is checked before each pass, so a condition that already holds returns without any
        // pass. Each pass needs a fresh request from Pace: requested is cleared here, and the next
        // RunPass waits for Pace to set it again.
        while (!ADone()) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                passDone.wait(lock, [this] { return requested; });
                requested = false;
            }
            iterations += TSdkActivity::RunPass(ABase);
            ++passes;
        }
    }

    long passes = 0;
    long iterations = 0;

private:
    // Holds the mutex except while sleeping. Each turn posts one request. While work is in flight,
    // or alwaysPace is set, it posts again every 1 ms; otherwise it blocks until the wake hook or
    // the destructor. At most one request is outstanding, so when idle the loop thread runs one
    // pass and then sleeps.
    void Pace()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            requested = true;
            passDone.notify_all();
            if (alwaysPace || TSdkActivity::InFlight()) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
                continue;
            }
            wake.wait(lock, [this] { return woken || stopping; });
            // Cleared so that the next idle spell waits for a new wake.
            woken = false;
        }
    }

    const bool alwaysPace;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable passDone;
    bool woken = false;
    // woken, requested and stopping are only read and written under mutex.
    bool requested = false;
    bool stopping = false;
    std::thread pacer;
};

struct Reader
{
    // The client is opened as soon as it is built. In ReadAllThroughSdk that happens before the
    // clock starts, so opening is not timed.
    explicit Reader(int AIndex) : client(this)
    {
        client.Address = AddressOf(AIndex);
        client.Port = 80;
        client.OnDone = new zlmapi::EventHandler<Reader, TIoXml2::TDoneEventArgs>(this, &Reader::OnDone);
        client.OnError = new zlmapi::EventHandler<Reader, zlmapi::TSdkErrorEventArgs>(this, &Reader::OnError);
        client.Open();
    }
    void OnDone(TIoXml2::TDoneEventArgs*) { finished = ok = true; }
    // Sets only finished, not ok, so an error counts both as finished and as a failure.
    void OnError(zlmapi::TSdkErrorEventArgs* AArgs)
    {
        finished = true;
        std::fprintf(stderr, "read failed: %d %s\n", AArgs->code, AArgs->message.c_str());
    }
    TIoXml2 client;
    bool finished = false;
    bool ok = false;
};

struct SdkRun
{
    double seconds;
    double cpu;
    long passes;
    long iterations;
    int failures;
};

// All devices read once through TIoXml2, paced like the application (APaced) or with the
// loop blocking on its events.
SdkRun ReadAllThroughSdk(event_base* ABase, int ADevices, bool APaced)
{
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < ADevices; ++i)
        readers.push_back(std::make_unique<Reader>(i));
    int left = ADevices;
    // Recounts every reader on each call, which is one pass over all readers per check.
    auto done = [&] {
        left = 0;
        for (auto& reader : readers)
            left += reader->finished ? 0 : 1;
        return left == 0;
    };
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    // Every read is started before the loop runs, so all of them compete for the same passes.
    for (auto& reader : readers)
        reader->client.ReadValues();
    SdkRun run{};
    // Paced: the Pump lives only for this branch, and its passes and loop iterations are copied
    // out. Blocking: EVLOOP_ONCE waits for active events and runs them once, passes counts those
    // calls, and iterations stays 0.
    if (APaced) {
        Pump pump;
        pump.RunUntil(ABase, done);
        run.passes = pump.passes;
        run.iterations = pump.iterations;
    } else {
        while (!done()) {
            event_base_loop(ABase, EVLOOP_ONCE);
            ++run.passes;
        }
    }
    run.seconds = Seconds(Clock::now() - start);
    run.cpu = CpuSeconds() - cpu0;
    for (auto& reader : readers)
        run.failures += reader->ok ? 0 : 1;
    return run;
}

double ReadAllThroughCurl(int ADevices, const std::string& AConfig, double& ACpu)
{
    {
        // The inner scope closes the stream, so the config is complete on disk before curl reads
        // it.
        std::ofstream config(AConfig);
        for (int i = 0; i < ADevices; ++i)
            config << "url = \"http://" << AddressOf(i) << ":80/values.xml\"\noutput = \"/dev/null\"\n";
    }
    const std::string command =
        "curl --silent --no-progress-meter --fail --parallel --parallel-max 25 --config '" + AConfig + "'";
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    // Runs through the shell, so the time and the child CPU include the shell as well as curl;
    // std::system waits for both, which is what RUSAGE_CHILDREN needs. A failed curl is reported,
    // but its time is still returned.
    const int status = std::system(command.c_str());
    const double seconds = Seconds(Clock::now() - start);
    ACpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
    if (status != 0)
        std::fprintf(stderr, "curl exited with %d\n", status);
    return seconds;
}

// Sorts a copy. With an even count it takes the upper middle value: {1, 2, 3, 4} gives 3. It needs
// at least one value, which rounds >= 1 in main guarantees.
double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
}

long ProcessTicks(pid_t APid)
{
    std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and can contain spaces or ')', so parsing starts after
    // the last ')'; close + 2 skips ") ". fields[0] is then the state field.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

// Starts the program, lets it settle for 3 s, then takes its CPU ticks at both ends of ASeconds.
// Example: 25 ticks at 100 ticks per second is 0.25 s, which over 10 s is 2.5 % of one core. The
// child inherits the main thread's pin to core 1.
void MeasureApp(const std::string& AApp, int ASeconds)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The third argument 0 keeps a QT_QPA_PLATFORM that is already set.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        execl(AApp.c_str(), AApp.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // let it start and settle
    const long ticks0 = ProcessTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(ASeconds));
    const long ticks1 = ProcessTicks(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const double cpu = static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("app idle: %s used %.3f s CPU in %d s = %.2f %% of one core\n", AApp.c_str(), cpu, ASeconds,
                100.0 * cpu / ASeconds);
}

void MeasureIdlePump(event_base* ABase, int ASeconds)
{
    // An open client that reads nothing stands for a shown window with rows. The first RunUntil's
    // condition already holds, so it runs no pass.
    Pump pump;
    Reader idleClient(0); // an open client with nothing to do, like a shown window with rows
    pump.RunUntil(ABase, [] { return true; });
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    // The loop thread stays asleep: nothing asks it for a pass.
    std::this_thread::sleep_for(std::chrono::seconds(ASeconds));
    // Counts every thread of this process, so any wakeups of the pacer during the sleep show up
    // here.
    const double idleCpu = CpuSeconds() - cpu0;
    const double idleSeconds = Seconds(Clock::now() - start);
    const long idlePasses = pump.passes;

    // A read started now must get its session within a few milliseconds.
    const auto read = Clock::now();
    idleClient.client.ReadValues();
    // Runs passes until TIoXml2 reports a session, then separately until the read finishes, so
    // startMs covers only the time to the session.
    pump.RunUntil(ABase, [] { return TIoXml2::HttpSessions() > 0; });
    const double startMs = Seconds(Clock::now() - read) * 1000.0;
    pump.RunUntil(ABase, [&] { return idleClient.finished; });
    std::printf("sdk pump idle: %.4f s CPU in %.1f s = %.3f %% of one core (%ld passes before, none during)\n", idleCpu,
                idleSeconds, 100.0 * idleCpu / idleSeconds, idlePasses);
    std::printf("read started from idle: session after %.2f ms, read %s\n", startMs, idleClient.ok ? "done" : "failed");
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    const option longOptions[] = {{"devices", required_argument, nullptr, 'd'},
                                  {"rounds", required_argument, nullptr, 'r'},
                                  {"idle-seconds", required_argument, nullptr, 'i'},
                                  {"app", required_argument, nullptr, 'a'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int c;
    // The empty short-option string accepts long options only. An unknown option returns '?' and
    // ends with the usage line and exit code 2, while --help ends with 0.
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            options.devices = std::atoi(optarg);
            break;
        case 'r':
            options.rounds = std::max(1, std::atoi(optarg));
            break;
        case 'i':
            options.idleSeconds = std::atoi(optarg);
            break;
        case 'a':
            options.app = optarg;
            break;
        default:
            std::printf("usage: zlm-network-bench [--devices N] [--rounds R] [--idle-seconds S] [--app PROGRAM]\n");
            return c == 'h' ? 0 : 2;
        }
    }

    // The simulator is forked before this process pins itself, and the child pins itself to core
    // 0. The event base is handed to TIoXml2 before any Reader is made.
    const pid_t simulator = StartSimulator(options.devices);
    PinToCore(1);
    event_base* base = event_base_new();
    TIoXml2::Init(base, nullptr);

    std::vector<double> curlTimes, pacedTimes, loopTimes, pacedRatios, loopRatios;
    double pacedCpu = 0;
    // Each round runs curl, then the paced SDK read, then the blocking-loop read, all against the
    // same simulator.
    for (int round = 0; round < options.rounds; ++round) {
        double curlCpu = 0;
        curlTimes.push_back(ReadAllThroughCurl(options.devices, "/tmp/zlm-network-bench-urls", curlCpu));
        const SdkRun paced = ReadAllThroughSdk(base, options.devices, true);
        const SdkRun loop = ReadAllThroughSdk(base, options.devices, false);
        pacedTimes.push_back(paced.seconds);
        loopTimes.push_back(loop.seconds);
        // Each round runs curl and the SDK back to back, so a slow spell of the machine
        // mostly hits both sides of one round.
        pacedRatios.push_back(paced.seconds / curlTimes.back());
        // A ratio of 1.10 means the SDK took 10 % longer than curl did in the same round.
        loopRatios.push_back(loop.seconds / curlTimes.back());
        pacedCpu += paced.cpu;
        std::printf("round %d: curl %.3f s (%.3f s CPU), TIoXml2 paced 1 ms %.3f s (%.3f s CPU, %ld passes of %ld loop "
                    "iterations, %d failed), "
                    "TIoXml2 blocking loop %.3f s (%.3f s CPU, %d failed)\n",
                    round + 1, curlTimes.back(), curlCpu, paced.seconds, paced.cpu, paced.passes, paced.iterations,
                    paced.failures, loop.seconds, loop.cpu, loop.failures);
    }
    // The config is rewritten in every round and removed only once all rounds are done.
    std::remove("/tmp/zlm-network-bench-urls");
    const double curl = Median(curlTimes);
    std::printf("median of %d rounds, %d devices, 25 at a time:\n", options.rounds, options.devices);
    std::printf("  curl --parallel --parallel-max 25   %.3f s\n", curl);
    std::printf("  TIoXml2, 1 ms pump pacing          %.3f s  ratio %.2f (target <= 1.20)\n", Median(pacedTimes),
                Median(pacedTimes) / curl);
    std::printf("  TIoXml2, blocking loop              %.3f s  ratio %.2f\n", Median(loopTimes),
                Median(loopTimes) / curl);
    std::printf("  median of the rounds' own ratios    paced %.2f, blocking loop %.2f\n", Median(pacedRatios),
                Median(loopRatios));
    // pacedCpu is summed over the rounds, so dividing by rounds gives one run's CPU, which is then
    // scaled to 1000 devices: 0.6 s over 3 rounds of 1000 devices gives 0.200 s.
    std::printf("  CPU per 1000 reads (paced)          %.3f s\n", pacedCpu / options.rounds * 1000.0 / options.devices);

    // An idle time of 0 skips both the pump's idle measure and the program's, even when --app is
    // given.
    if (options.idleSeconds > 0) {
        MeasureIdlePump(base, options.idleSeconds);
        if (!options.app.empty())
            MeasureApp(options.app, options.idleSeconds);
    }
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    return 0;
}
