#pragma once

// A program of the tests run as a child process, with pipes to its standard input and output.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zlmtest {

class TChildProcess
{
public:
    explicit TChildProcess(const std::vector<std::string>& AArgs)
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

    ~TChildProcess()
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
        const auto until = std::chrono::steady_clock::now() + ALimit;
        for (;;) {
            const auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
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

    // Asks the program to end (SIGTERM) and waits for it; its exit code as Wait() gives it.
    int Stop()
    {
        if (pid > 0)
            kill(pid, SIGTERM);
        return Wait();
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

} // namespace zlmtest
