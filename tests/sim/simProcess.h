#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace simtest {

// skelda-sim run as a child process, its standard output and error read
// through pipes.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args, bool pipeStdin = false);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Reads the terminal path and the ready line; false on time-out or exit.
    bool waitReady(int timeoutMs = 5000);
    const std::string& slavePath() const { return path; }
    void writeStdin(const std::string& text);
    void closeStdin();
    // The exit status, 128 + signal after a signal, -1 after the time-out.
    int wait(int timeoutMs = 5000);
    int stop(int signal = SIGTERM);
    std::string output();  // standard output after the ready line, once ended
    std::string errors();  // standard error, once ended

private:
    bool readLine(int fd, std::string& line, int timeoutMs);
    void drain();

    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int in = -1;
    std::string path;
    std::string outText;
    std::string errText;
    std::string pendingOut;
    int status = -1;
};

}  // namespace simtest
