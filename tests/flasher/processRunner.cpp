/*
 * Starts a program as a child with its output and error on one pipe and the test's environment
 * plus extra entries, then lets a test read, signal and await it. RunningProgram holds the pid and
 * the pipe's read end. finish reads to end of file or the deadline, kills an overdue child, closes
 * the pipe, reaps the child and sets pid to -1. A program never finished is killed and reaped by
 * the destructor.
 */
#include "processRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "programCommand.h"

extern char** environ;

namespace flashertest {

namespace {

using Clock = std::chrono::steady_clock;

// The test's own environment, with `extraEnv` ("NAME=value") added.
std::vector<char*> environmentWith(const std::vector<std::string>& extraEnv) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // These pointers lean on extraEnv's strings, which must outlive every use of the returned
    // vector.
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    return env;
}

pid_t spawnCaptured(const std::vector<std::string>& argv, int& outFd,
                    const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> env = environmentWith(extraEnv);
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    pid_t pid = -1;
    try {
        pid = zelvik_test::spawnProgram(argv[0], args, {-1, pipeFds[1], pipeFds[1]}, env.data());
    } catch (...) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    // The parent's copy of the write end must close, or the read end would never reach end of file
    // after the child exits.
    close(pipeFds[1]);
    outFd = pipeFds[0];
    return pid;
}

// Reads what is there until the deadline; false at end of file.
bool readUntil(int fd, std::string& text, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Running out of time returns true; the callers check the clock themselves.
        if (left.count() <= 0) return true;
        pollfd p = {fd, POLLIN, 0};
        // A poll timeout or error loops back to recompute the time left.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means end of file once the child's output is closed; a read error also ends
        // reading.
        if (n <= 0) return false;
        text.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

// Without reaping it, so that exitStatus still finds it.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so exitStatus's waitpid can still collect its status.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int exitStatus(pid_t pid) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    // A child ended by a signal, such as a timeout's SIGKILL, gives -1.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace

Finished runProgram(const std::vector<std::string>& argv, int timeoutMs) {
    return RunningProgram(argv).finish(timeoutMs);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnv) {
    pid = spawnCaptured(argv, outFd, extraEnv);
}

RunningProgram::~RunningProgram() {
    // finish sets pid to -1, so a finished program is neither killed nor awaited again.
    if (pid > 0) {
        kill(pid, SIGKILL);
        exitStatus(pid);
    }
    closeOutput();
}

bool RunningProgram::waitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result.output.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !readUntil(outFd, result.output, deadline)) return false;
    }
    return true;
}

void RunningProgram::signal(int number) { kill(pid, number); }

void RunningProgram::closeOutput() {
    if (outFd >= 0) close(outFd);
    outFd = -1;
}

Finished RunningProgram::finish(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (outFd >= 0) {
        while (Clock::now() < deadline && readUntil(outFd, result.output, deadline)) {
        }
    } else {
        while (Clock::now() < deadline && !hasEnded(pid)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const bool overdue = Clock::now() >= deadline;
    if (overdue) kill(pid, SIGKILL);
    closeOutput();
    const int status = exitStatus(pid);
    result.status = overdue ? -1 : status;
    pid = -1;
    return result;
}

}  // namespace flashertest
