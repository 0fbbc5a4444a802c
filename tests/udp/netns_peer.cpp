// Test helper: enters a network namespace of its own, reports "READY <pid>", waits for "GO" on
// standard input (meanwhile the test moves one end of a veth pair in), gives that interface
// its address, reports "CONFIGURED" and runs the command.
//
//   netns_peer IFNAME ADDRESS/PREFIX -- COMMAND [ARGS...]
//
// Exit 77: no namespace could be made here; 78: the interface could not be set up.

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool run(std::vector<std::string> AArgs)
{
    std::vector<char*> argv;
    for (auto& arg : AArgs)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::cerr << "usage: netns_peer IFNAME ADDRESS/PREFIX -- COMMAND [ARGS...]\n";
        return 2;
    }
    const std::string interface = argv[1];
    const std::string address = argv[2];
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("UNSHARE-FAILED %s\n", std::strerror(errno));
        return 77;
    }
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line) || line != "GO")
        return 2;
    if (!run({"ip", "link", "set", "lo", "up"}) ||
        !run({"ip", "addr", "add", address, "broadcast", "+", "dev", interface}) ||
        !run({"ip", "link", "set", interface, "up"})) {
        std::printf("CONFIG-FAILED\n");
        return 78;
    }
    std::printf("CONFIGURED\n");
    std::fflush(stdout);
    execvp(argv[4], argv + 4);
    std::printf("EXEC-FAILED %s\n", std::strerror(errno));
    return 127;
}
