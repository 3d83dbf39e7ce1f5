#pragma once

namespace zelvik {

// SIGINT, SIGTERM and SIGHUP end a run between two exchanges, by unwinding,
// so that the adapter object is destroyed as on a normal end and the port
// gets its settings back. A second signal meanwhile changes nothing.
struct StopRequested {
    int signal;
};

// Also ignores SIGPIPE: a closed standard output must not end a flash half
// way through a drive.
void installStopSignals();

// The first stop signal that came, or 0.
int stopSignal();

// Throws StopRequested once a stop signal has come.
void stopIfRequested();

}  // namespace zelvik
