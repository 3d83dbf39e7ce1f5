/*
 * Starts skelda-sim as a child whose standard output is a pipe, and returns from the constructor
 * only once the ready line has appeared on that pipe. Each read waits at most readyTimeoutMs, and
 * an end of file, a time-out or an announcement that grows past maxAnnouncement throws, stopping
 * the child first. stop sends SIGTERM and reaps the child; the destructor calls it, and once pid
 * is -1 any further call returns false.
 */
#include "simProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int readyTimeoutMs = 5000;
constexpr size_t maxAnnouncement = 4096;
const std::string readyLine = "skelda-sim ready\n";

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& options) {
    int output[2];
    if (pipe(output) != 0) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    pid = fork();
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        std::vector<char*> args = {const_cast<char*>(program.c_str())};
        for (const std::string& o : options) {
            args.push_back(const_cast<char*>(o.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write end so that a simulator which exits early gives an end of file,
    // which waitUntilReady turns into an error.
    close(output[1]);
    try {
        if (pid < 0) {
            throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
        }
        waitUntilReady(output[0]);
    } catch (...) {
        close(output[0]);
        // Reaps a child that started but never got ready; after a failed fork pid is negative and
        // stop returns at once.
        stop();
        throw;
    }
    close(output[0]);
}

SimProcess::~SimProcess() { stop(); }

// The first line is the terminal's path, the second the ready line.
void SimProcess::waitUntilReady(int output) {
    // Output is gathered across reads, since the ready line may arrive split or behind the
    // terminal's path.
    for (std::string seen; seen.find(readyLine) == std::string::npos;) {
        pollfd waiting = {output, POLLIN, 0};
        char buf[256];
        const ssize_t n =
            poll(&waiting, 1, readyTimeoutMs) == 1 ? read(output, buf, sizeof buf) : 0;
        if (n <= 0 || seen.size() > maxAnnouncement) {
            throw std::runtime_error("skelda-sim did not get ready");
        }
        seen.append(buf, static_cast<size_t>(n));
    }
}

bool SimProcess::stop() {
    if (pid <= 0) {
        return false;
    }
    kill(pid, SIGTERM);
    int status = -1;
    // Retried on EINTR so the child is always reaped before pid is cleared.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
