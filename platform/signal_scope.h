#pragma once
// Signals are for the program thread: it acts on them where it waits (checkEvents). A thread started,
// or a library's thread created, while a SignalsBlocked is alive inherits a mask that blocks them all
// but a fault's own (a crash of that thread, whose handler must give the terminal back), so the kernel
// hands every other signal to the program thread. Otherwise a signal taken by a helper thread can be
// noticed too late: the shell's kill of a stopped job (SIGTERM, then SIGCONT) would find the program
// thread already stopping itself again.
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tongen {

// The signals a fault of the thread itself raises (or abort()): the terminal host's last handler gives
// the terminal back on them before the process ends as their default has it.
inline constexpr int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        for (int fault : faultSignals) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// A thread started with every signal blocked.
template <class Function>
std::thread startThreadWithoutSignals(Function&& function) {
    const SignalsBlocked blocked;
    return std::thread(std::forward<Function>(function));
}

}  // namespace tongen
