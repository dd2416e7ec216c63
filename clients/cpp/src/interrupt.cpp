#include "client/interrupt.hpp"

#include <csignal>

namespace client {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void ask_to_stop(int signal) {
    stop_requested = signal;
}

}  // namespace

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = ask_to_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() noexcept {
    return stop_requested;
}

std::string stop_text() {
    const int signal = stop_signal();
    return signal == SIGINT    ? "interrupted by SIGINT"
           : signal == SIGTERM ? "interrupted by SIGTERM"
                               : "interrupted by signal " + std::to_string(signal);
}

}  // namespace client
