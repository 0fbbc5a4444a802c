#pragma once

// Runs zlm-devsim with a scenario for the length of a test and reads its control state.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zlmtest {

class TestSimulator
{
public:
    explicit TestSimulator(const nlohmann::json& AScenario)
    {
        char path[] = "/tmp/zlm-devsim-scenario-XXXXXX";
        const int fd = mkstemp(path);
        scenarioPath = path;
        const std::string text = AScenario.dump();
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write the scenario");
        close(fd);

        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::string binary = ZLM_DEVSIM_BINARY;
        pid = fork();
        if (pid == 0) {
            // Ends with the test process even when the test aborts.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(binary.c_str(), binary.c_str(), "--scenario", scenarioPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0)
            throw std::runtime_error("cannot start " + binary);
        close(out[1]);
        output = fdopen(out[0], "r");
        char line[512];
        while (fgets(line, sizeof line, output)) {
            const std::string text(line);
            const auto at = text.find("control=");
            if (text.rfind("ready ", 0) == 0 && at != std::string::npos) {
                control = text.substr(at + 8, text.find(' ', at) - at - 8);
                break;
            }
        }
        if (control.empty())
            throw std::runtime_error("zlm-devsim did not get ready");
        state = State();
    }

    ~TestSimulator()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // It ends cleanly on SIGTERM; a crash or a sanitizer report at its exit fails the test.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "zlm-devsim ended with wait status " << status;
        if (output)
            fclose(output);
        unlink(scenarioPath.c_str());
    }

    // The control endpoint's /state (fetched with a blocking transfer of its own).
    nlohmann::json State() const
    {
        std::string body;
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, ("http://" + control + "/state").c_str());
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* b) {
                static_cast<std::string*>(b)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        return nlohmann::json::parse(body);
    }

    const nlohmann::json& Device(int AIndex) const { return state["devices"][AIndex]; }
    std::string Address(int AIndex) const { return Device(AIndex)["address"]; }
    int Port(int AIndex) const { return Device(AIndex)["port"]; }

    // GET requests device AIndex has answered for APath so far.
    int Gets(int AIndex, const std::string& APath) const
    {
        const nlohmann::json gets = State()["devices"][AIndex]["gets"];
        return gets.contains(APath) ? gets[APath].get<int>() : 0;
    }

    nlohmann::json state;

private:
    pid_t pid = -1;
    FILE* output = nullptr;
    std::string scenarioPath;
    std::string control;
};

} // namespace zlmtest
