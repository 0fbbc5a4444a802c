// A search with the default targets finds devices in another network through the broadcast:
// two network namespaces made by the test, joined by a veth pair, the device side in one and
// zlm-devinfo in the other. Nothing here leaves the namespaces.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A child process with pipes to its standard input and output.
class TChild
{
public:
    explicit TChild(const std::vector<std::string>& AArgs)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (const auto& arg : AArgs)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }

    ~TChild()
    {
        if (input >= 0)
            close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            Wait();
        }
        if (output >= 0)
            close(output);
    }

    void Send(const std::string& ALine)
    {
        const std::string text = ALine + "\n";
        [[maybe_unused]] ssize_t n = write(input, text.data(), text.size());
    }

    // The next line of output, or nothing at the end or after the limit.
    std::optional<std::string> ReadLine(std::chrono::milliseconds ALimit = std::chrono::seconds(10))
    {
        const auto until = Clock::now() + ALimit;
        for (;;) {
            const auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd fd{output, POLLIN, 0};
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(output, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything up to the end of output.
    std::string ReadAll(std::chrono::milliseconds ALimit)
    {
        std::string all;
        while (auto line = ReadLine(ALimit))
            all += *line + "\n";
        return all + buffer;
    }

    int Wait()
    {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;

private:
    int input = -1;
    int output = -1;
    std::string buffer;
};

bool Shell(const std::string& ACommand)
{
    return std::system((ACommand + " >/dev/null 2>&1").c_str()) == 0;
}

// "READY <pid>" from a peer, or a reason to skip.
std::optional<std::string> AwaitReady(TChild& APeer, pid_t& APid)
{
    const auto line = APeer.ReadLine();
    if (!line)
        return "the namespace helper did not start";
    if (line->rfind("UNSHARE-FAILED", 0) == 0)
        return "cannot create network namespaces here (" + line->substr(15) + "); run as root";
    if (line->rfind("READY ", 0) != 0)
        return "unexpected helper output: " + *line;
    APid = static_cast<pid_t>(std::stol(line->substr(6)));
    return std::nullopt;
}

} // namespace

TEST(UdpBroadcast, SearchWithDefaultTargetsFindsDevicesOfTheOtherNamespace)
{
    const std::string port = "9999";
    const std::string devicesEnd = "zu" + std::to_string(getpid()) + "d";
    const std::string searchEnd = "zu" + std::to_string(getpid()) + "s";

    TChild devices({NETNS_PEER, devicesEnd, "192.0.2.1/24", "--", UDP_TEST_RESPONDER, "0.0.0.0", port, "3"});
    TChild search({NETNS_PEER, searchEnd, "192.0.2.2/24", "--", ZLM_DEVINFO, "search", "--timeout", "1.5"});
    pid_t devicesPid = 0;
    pid_t searchPid = 0;
    if (auto reason = AwaitReady(devices, devicesPid))
        GTEST_SKIP() << *reason;
    if (auto reason = AwaitReady(search, searchPid))
        GTEST_SKIP() << *reason;

    if (!Shell("ip link add " + devicesEnd + " type veth peer name " + searchEnd))
        GTEST_SKIP() << "cannot create a veth pair here (needs CAP_NET_ADMIN and veth support)";
    ASSERT_TRUE(Shell("ip link set " + devicesEnd + " netns " + std::to_string(devicesPid)));
    ASSERT_TRUE(Shell("ip link set " + searchEnd + " netns " + std::to_string(searchPid)));

    devices.Send("GO");
    ASSERT_EQ(devices.ReadLine(), "CONFIGURED");
    const auto listening = devices.ReadLine();
    ASSERT_TRUE(listening && listening->rfind("LISTENING", 0) == 0) << listening.value_or("(nothing)");

    search.Send("GO");
    ASSERT_EQ(search.ReadLine(), "CONFIGURED");
    const std::string output = search.ReadAll(std::chrono::seconds(20));
    EXPECT_EQ(search.Wait(), 0) << output;

    // The search side's own unicast target (127.0.0.1:9999) is empty: only the broadcast on the
    // veth reaches the devices.
    const auto found = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(found.is_array()) << output;
    ASSERT_EQ(found.size(), 3u) << output;
    std::vector<std::string> names;
    for (const auto& device : found)
        names.push_back(device.value("name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Device-0000", "Device-0001", "Device-0002"}));
    EXPECT_EQ(found[1].value("typeExtension", -1), 1);
}
