#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace zelvik_test {

// The skelda-sim program of this build run as a child process, its standard
// output and error read through pipes. Every wait is bounded; the destructor
// stops it if it still runs (SIGTERM, so that it writes its image files and
// frame log and removes its link, then SIGKILL) and reaps it.
class SimProcess {
public:
    enum class Ready { Await, DoNotAwait };
    enum class Input { Inherited, Piped };
    static constexpr int defaultTimeoutMs = 10000;

    // With Ready::Await returns once the program has said it is ready, and
    // throws what it printed when it ends or stays silent first.
    explicit SimProcess(const std::vector<std::string>& args, Ready ready = Ready::Await,
                        Input input = Input::Inherited);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The terminal it serves, from the line before the ready line.
    const std::string& slavePath() const { return path; }
    // Only with Input::Piped; the end of input ends a run with --stdin-control.
    void writeStdin(const std::string& text);
    void closeStdin();
    // The exit status, 128 + the signal's number after a signal; -1 while it
    // still runs after `timeoutMs`.
    int wait(int timeoutMs = defaultTimeoutMs);
    int stop(int signal = SIGTERM, int timeoutMs = defaultTimeoutMs);
    // What came so far: standard output after the ready line, standard error.
    std::string output() const { return out.substr(outputStart); }
    const std::string& errors() const { return err; }

private:
    using Clock = std::chrono::steady_clock;

    void start(const std::vector<std::string>& args, Input input);
    void awaitReady();
    [[noreturn]] void notReady(const std::string& what);
    bool pump(Clock::time_point until);
    bool reap();
    void end();

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;
    std::string out;
    std::string err;
    size_t outputStart = 0;
    std::string path;
    int status = -1;
};

}  // namespace zelvik_test
