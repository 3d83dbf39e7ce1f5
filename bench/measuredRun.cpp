/*
 * Runs one client program as a forked child with its standard output in a file and measures it.
 * runMeasured forks, the child goes through startChild to execv, and the parent waits with waitid
 * and WNOWAIT so the exited child stays unreaped while its wall time and its /proc schedstat run
 * time are read. wait4 then reaps it, giving the exit status and the rusage CPU time, children it
 * waited for included.
 */
#include "measuredRun.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

[[noreturn]] void startChild(const std::vector<std::string>& argv, const std::string& outputPath) {
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
        // A failed open, redirect or exec ends the child with status 127, which the parent reports
        // as that exit status, not as an exception.
        _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
}

// The run time of the exited, not yet reaped process: its main thread only.
double ownRunTimeS(pid_t pid) {
    // The first field is the time spent on a CPU in nanoseconds, and the file exists only until
    // the process is reaped, hence WNOWAIT above.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (!(schedstat >> ns)) {
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/schedstat");
    }
    return static_cast<double>(ns) / 1e9;
}

}  // namespace

RunMeasure runMeasured(const std::vector<std::string>& argv, const std::string& outputPath) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        startChild(argv, outputPath);
    }
    siginfo_t info{};
    // Waiting is retried on EINTR; any other error throws and leaves the child unreaped.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitid failed: ") + std::strerror(errno));
        }
    }
    RunMeasure m;
    m.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.ownCpuS = ownRunTimeS(pid);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        throw std::runtime_error(std::string("wait4 failed: ") + std::strerror(errno));
    }
    // A child ended by a signal reports -1.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.cpuS = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return m;
}
