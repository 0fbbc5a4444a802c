// zlm-devsim-bench: how fast zlm-devsim starts with many devices, how much memory they take,
// and how many values.xml documents one simulator core serves per second.
//
// The simulator runs pinned to one core, the load generator (libevent's HTTP client) to
// another. Only loopback is used; run.sh puts the whole thing into a private namespace.

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Run parameters. Only the first four can be set from the command line; clientCpu changes only to
// 0 on a machine with fewer than two CPUs.
struct Options
{
    int devices = 1000;
    int starts = 5;
    int connections = 32;
    int seconds = 5;
    int serverCpu = 0;
    int clientCpu = 1;
};

void pin(int cpu)
{
    // Acts on the calling process (pid 0); children forked after this inherit the affinity.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string addressOf(int index)
{
    // 127.0.0.2 onwards, as the simulator numbers them.
    const unsigned n = 0x7f000002u + static_cast<unsigned>(index);
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) +
           "." + std::to_string(n & 0xff);
}

struct Simulator
{
    pid_t pid = -1;
    int out = -1;
    double startSeconds = 0;

    // Forks and execs the simulator with its stdout on a pipe, then blocks until the first line
    // arrives. startSeconds is the wall time from just before the fork to that line.
    bool start(const Options& options)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        const auto begin = Clock::now();
        pid = fork();
        // The child pins itself to the server CPU before exec, so the simulator runs there.
        if (pid == 0) {
            pin(options.serverCpu);
            // Stdout becomes the pipe's write end, the only way the parent learns that the
            // simulator is ready.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string count = std::to_string(options.devices);
            execl(ZLM_DEVSIM, ZLM_DEVSIM, "--devices", count.c_str(), "--family", "KESTRION", "--port", "80",
                  "--control", "127.0.0.1:0", static_cast<char*>(nullptr));
            // Reached only if execl fails; the parent then reads end-of-file and an empty line,
            // which fails the ready check.
            _exit(127);
        }
        // The parent drops its own write end so that read() sees end-of-file once the child's copy
        // is gone.
        close(fds[1]);
        out = fds[0];
        std::string line;
        char c;
        // Reads one byte at a time so nothing past the first newline is consumed; end-of-file or
        // an error ends the line early.
        while (read(out, &c, 1) == 1 && c != '\n')
            line += c;
        startSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // rfind at position 0 is a prefix test for "ready ".
        if (line.rfind("ready ", 0) != 0) {
            std::fprintf(stderr, "simulator did not get ready: \"%s\"\n", line.c_str());
            return false;
        }
        return true;
    }

    // Reads a /proc/PID/status field named with its colon, such as "VmRSS:". atol skips the spaces
    // and stops at " kB", so the result is in kB, or -1 when the key is missing.
    long statusKb(const char* key) const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0)
                return std::atol(line.c_str() + std::strlen(key));
        }
        return -1;
    }

    // User plus system time the simulator has used so far.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name in parentheses may contain spaces, so parsing starts after the last ')'
        // and the space after it.
        const std::size_t close = text.rfind(')');
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < text.size()) {
            std::size_t end = text.find(' ', at);
            fields.push_back(text.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
    }

    int stop()
    {
        if (pid <= 0)
            return -1;
        // Sends SIGTERM, then waits for the process. The result is the exit status, or 128 plus
        // the signal number (143 for SIGTERM) if the signal ended it; main therefore needs the
        // simulator to exit 0 on SIGTERM.
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

struct Load;

struct Connection
{
    Load* load;
    evhttp_connection* evcon;
    std::string host;
};

// State shared by all connections of one runLoad call. counting limits the tallies to the measured
// window, and running ends each connection's chain of requests.
struct Load
{
    event_base* base = nullptr;
    bool keepAlive = true;
    bool counting = false;
    bool running = true;
    long ok = 0;
    long failed = 0;
    long bytes = 0;
    std::vector<Connection> connections;
};

void issue(Connection* connection);

// Each finished request at once issues the next one on the same connection. This keeps one request
// outstanding per connection, so concurrency equals the connection count.
void onDone(evhttp_request* req, void* arg)
{
    auto* connection = static_cast<Connection*>(arg);
    Load* load = connection->load;
    if (load->counting) {
        // A null request, as a failed connection or timeout reports, counts as failed, as does any
        // status other than 200.
        if (req && evhttp_request_get_response_code(req) == 200) {
            ++load->ok;
            load->bytes += static_cast<long>(evbuffer_get_length(evhttp_request_get_input_buffer(req)));
        } else {
            ++load->failed;
        }
    }
    if (load->running)
        issue(connection);
}

void issue(Connection* connection)
{
    evhttp_request* req = evhttp_request_new(onDone, connection);
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Host", connection->host.c_str());
    // With keep-alive off the server closes after each response, so every request pays for a new
    // TCP connection.
    if (!connection->load->keepAlive)
        evhttp_add_header(headers, "Connection", "close");
    evhttp_make_request(connection->evcon, req, EVHTTP_REQ_GET, "/values.xml");
}

// One timer ends both the warm-up and the measured window, by making event_base_dispatch return.
void onPhase(evutil_socket_t, short, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}

// Runs the load for the given time after a one-second warm-up; returns requests per second.
double runLoad(const Options& options, Simulator& simulator, bool keepAlive, double& serverCpuShare)
{
    Load load;
    load.keepAlive = keepAlive;
    load.base = event_base_new();
    load.connections.resize(static_cast<std::size_t>(options.connections));
    for (int i = 0; i < options.connections; ++i) {
        Connection& connection = load.connections[static_cast<std::size_t>(i)];
        // Spread over all devices, so every request crosses a different listener than its neighbour.
        const int device = static_cast<int>(static_cast<long>(i) * options.devices / options.connections);
        connection.load = &load;
        connection.host = addressOf(device);
        connection.evcon = evhttp_connection_base_new(load.base, nullptr, connection.host.c_str(), 80);
        // Each request on this connection gets a ten-second timeout.
        evhttp_connection_set_timeout(connection.evcon, 10);
        issue(&connection);
    }
    event* phase = evtimer_new(load.base, onPhase, load.base);
    timeval warmUp{1, 0};
    evtimer_add(phase, &warmUp);
    // Warm-up: requests flow but counting is off, so connection set-up stays out of the figures.
    event_base_dispatch(load.base);

    load.counting = true;
    const double cpuBefore = simulator.cpuSeconds();
    const auto begin = Clock::now();
    timeval window{options.seconds, 0};
    evtimer_add(phase, &window);
    event_base_dispatch(load.base);
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    // Simulator CPU seconds per wall second; 1.0 means one fully busy core.
    serverCpuShare = (simulator.cpuSeconds() - cpuBefore) / elapsed;
    load.counting = false;
    // The loop is not dispatched again after this, so nothing more is counted or issued.
    load.running = false;

    for (Connection& connection : load.connections)
        evhttp_connection_free(connection.evcon);
    event_free(phase);
    event_base_free(load.base);
    if (load.failed)
        std::printf("  (%ld requests failed)\n", load.failed);
    return static_cast<double>(load.ok) / elapsed;
}

// Uses getopt_long with no short options. --help or an unknown option prints the usage line and
// returns false. A value that atoi reads as zero or less fails the final check, and main exits
// with 2 in either case.
bool parseOptions(int argc, char** argv, Options& options)
{
    static const option list[] = {{"devices", required_argument, nullptr, 'd'},
                                  {"starts", required_argument, nullptr, 's'},
                                  {"connections", required_argument, nullptr, 'c'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int code;
    while ((code = getopt_long(argc, argv, "", list, nullptr)) != -1) {
        switch (code) {
        case 'd':
            options.devices = std::atoi(optarg);
            break;
        case 's':
            options.starts = std::atoi(optarg);
            break;
        case 'c':
            options.connections = std::atoi(optarg);
            break;
        case 't':
            options.seconds = std::atoi(optarg);
            break;
        default:
            std::printf("usage: zlm-devsim-bench [--devices N(1000)] [--starts N(5)] [--connections N(32)] "
                        "[--seconds S(5)]\n");
            return false;
        }
    }
    return options.devices > 0 && options.starts > 0 && options.connections > 0 && options.seconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;
    // A write to a socket the peer has closed then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    // Raises the open-descriptor limit to its hard maximum; the simulators forked after this
    // inherit the raised limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // With a single CPU, the load and the simulator share CPU 0.
    if (cpus < 2)
        options.clientCpu = 0;

    std::printf("zlm-devsim-bench: %d devices (KESTRION, port 80), simulator on cpu %d, load on cpu %d\n",
                options.devices, options.serverCpu, options.clientCpu);

    std::vector<double> starts;
    std::vector<long> residents;
    // Each start-up run uses a fresh simulator, timed to its ready line and measured at that
    // moment, then stopped.
    for (int i = 0; i < options.starts; ++i) {
        Simulator simulator;
        if (!simulator.start(options))
            return 1;
        starts.push_back(simulator.startSeconds);
        residents.push_back(simulator.statusKb("VmRSS:"));
        if (simulator.stop() != 0) {
            std::fprintf(stderr, "simulator did not end cleanly\n");
            return 1;
        }
    }
    std::sort(starts.begin(), starts.end());
    // starts[size/2] is the true median for an odd count (the third of five); for an even count it
    // is the upper of the two middle values.
    std::printf("start-up to ready line: median %.3f s (min %.3f s, max %.3f s, %d runs)\n", starts[starts.size() / 2],
                starts.front(), starts.back(), options.starts);
    // Only the last start-up run's resident size is printed.
    std::printf("resident memory at ready: %.1f MB\n", static_cast<double>(residents.back()) / 1024.0);

    // The bench pins itself only now, after the start-up runs; the simulator forked next pins
    // itself to serverCpu in the child.
    pin(options.clientCpu);
    Simulator simulator;
    if (!simulator.start(options))
        return 1;
    // Keep-alive runs first, then a new connection per request, both against the same running
    // simulator.
    for (bool keepAlive : {true, false}) {
        double share = 0;
        const double rps = runLoad(options, simulator, keepAlive, share);
        // rps/share scales the rate up to one busy core: 20000 requests/s at 80% simulator CPU
        // gives 25000.
        std::printf("values.xml, %d %s connections over %d devices: %.0f requests/s, simulator cpu %.0f%% "
                    "(%.0f requests/s per fully busy core)\n",
                    options.connections, keepAlive ? "keep-alive" : "new-per-request", options.devices, rps,
                    share * 100.0, share > 0 ? rps / share : 0.0);
    }
    // VmHWM is the simulator's peak resident size over its whole life, both load phases included.
    std::printf("resident memory after the load: %.1f MB (peak %.1f MB)\n",
                static_cast<double>(simulator.statusKb("VmRSS:")) / 1024.0,
                static_cast<double>(simulator.statusKb("VmHWM:")) / 1024.0);
    // Any nonzero stop status, including an end by signal, makes the bench fail.
    return simulator.stop() == 0 ? 0 : 1;
}
