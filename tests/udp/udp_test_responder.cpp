// Test helper: the simulator's UDP answer for COUNT made-up devices on ADDRESS:PORT, until
// SIGTERM. Prints "LISTENING <port>" when it answers.
//
//   udp_test_responder ADDRESS PORT COUNT

#include "TTestResponder.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: udp_test_responder ADDRESS PORT COUNT\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the loop thread inherits the mask
    zlmtest::TTestResponder responder(std::atoi(argv[3]), argv[1], static_cast<uint16_t>(std::atoi(argv[2])));
    std::printf("LISTENING %u\n", responder.Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
