/*
 * Turns a SIGBUS or SIGSEGV whose address falls inside the calling thread's innermost FaultScope
 * into a jump back to that scope's resume point, recording the signal and the byte offset of the
 * fault. Every other fault goes to the handler that was installed before. Both handlers are
 * installed once per process, on the first enter_fault_scope call, which returns the thread's
 * scope pointer by reference.
 */
#include "driver/core/access_fault.hpp"

#include <fmt/format.h>

#include <csignal>
#include <mutex>

namespace driver {

namespace {

// Per thread, so a fault in one thread can never resume a scope that another thread entered.
thread_local detail::FaultScope* t_innermost = nullptr;

struct sigaction g_previous_bus {};
struct sigaction g_previous_segv {};

// Hands a fault that is not ours to whoever handled it before (a sanitizer, or the default
// action, which ends the process when the faulting instruction runs again).
void pass_on(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGBUS ? g_previous_bus : g_previous_segv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    // A plain handler is called only when it is neither SIG_DFL nor SIG_IGN; an ignored fault also
    // falls through to the default action.
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    std::signal(signal, SIG_DFL);
}

void on_fault(int signal, siginfo_t* info, void* context) {
    detail::FaultScope* scope = t_innermost;
    const auto* address = static_cast<const volatile std::uint8_t*>(info->si_addr);
    // The range is half-open: a fault at begin + size, even inside a scope, is passed on.
    if (scope != nullptr && address >= scope->begin && address < scope->begin + scope->size) {
        scope->signal = signal;
        scope->offset = static_cast<std::size_t>(address - scope->begin);
        siglongjmp(scope->resume, 1);
    }
    pass_on(signal, info, context);
}

void install() {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // SA_NODEFER keeps the signal unblocked while the handler runs, so leaving it by siglongjmp
    // cannot leave the signal blocked for the next fault.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // The old actions are kept so that pass_on can chain to them.
    sigaction(SIGBUS, &action, &g_previous_bus);
    sigaction(SIGSEGV, &action, &g_previous_segv);
}

}  // namespace

detail::FaultScope*& detail::enter_fault_scope() {
    static std::once_flag installed;
    std::call_once(installed, install);
    return t_innermost;
}

std::string AccessFault::describe(const std::string& what) const {
    return fmt::format("{} at {}",
                       signal == SIGBUS ? "SIGBUS (bus error)" : "SIGSEGV (invalid access)", what);
}

}  // namespace driver
