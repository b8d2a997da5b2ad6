#pragma once
// Signals are for the program thread: it acts on them where it waits (checkEvents). A thread started,
// or a library's thread created, while a SignalsBlocked is alive inherits a mask that blocks them all,
// so the kernel hands every signal to the program thread. Otherwise a signal taken by a helper thread
// can be noticed too late: the shell's kill of a stopped job (SIGTERM, then SIGCONT) would find the
// program thread already stopping itself again.
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tongen {

class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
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
