#include "stopSignals.h"

#include <csignal>
#include <initializer_list>

namespace zelvik {

namespace {

volatile std::sig_atomic_t receivedSignal = 0;

void noteStop(int signal) {
    if (receivedSignal == 0) {
        receivedSignal = signal;
    }
}

}  // namespace

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    // Restarted system calls let the exchange in flight end as it would.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int stopSignal() { return receivedSignal; }

void stopIfRequested() {
    if (receivedSignal != 0) {
        throw StopRequested{receivedSignal};
    }
}

}  // namespace zelvik
