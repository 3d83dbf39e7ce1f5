#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace flashertest {

struct Finished {
    int status = -1;  // exit status; -1 when killed or not started
    std::string output;
};

// Runs a program to its end with its standard output and error captured;
// killed when it outlives timeoutMs.
Finished runProgram(const std::vector<std::string>& argv, int timeoutMs);

// A program running in the background with its standard output and error
// captured, for tests that act on it while it runs.
class RunningProgram {
public:
    // `extraEnv`: "NAME=value" entries added to the test's environment.
    explicit RunningProgram(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv = {});
    ~RunningProgram();  // kills it if it still runs
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Reads its output until `text` has come; false when it ended or
    // `timeoutMs` passed first.
    bool waitForOutput(const std::string& text, int timeoutMs);
    void signal(int number);
    // Closes the reading end of its output: its later writes find no reader.
    void closeOutput();
    // Reads the rest of its output and waits for its end; killed when it
    // outlives `timeoutMs`.
    Finished finish(int timeoutMs);
    const std::string& output() const { return result.output; }

private:
    pid_t pid = -1;
    int outFd = -1;
    Finished result;
};

}  // namespace flashertest
