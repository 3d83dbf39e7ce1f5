#include "simProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "programCommand.h"

extern char** environ;

namespace zelvik_test {

namespace {

const std::string readyLine = "skelda-sim ready";
// How often a wait looks whether the program has ended.
constexpr auto exitPollStep = std::chrono::milliseconds(10);

std::runtime_error systemError(const std::string& what, int number) {
    return std::runtime_error(what + ": " + std::strerror(number));
}

// Both ends close on exec; the child gets its end through dup2.
void openPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw systemError("pipe failed", errno);
    }
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

// Appends what is there; closes the descriptor at its end.
void readFrom(int& fd, short events, std::string& text) {
    if (events == 0) {
        return;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        closeFd(fd);
    }
}

// The child's ends of its pipes, by the descriptor each becomes there; the
// parent's copies close once the child has started or could not.
struct ChildEnds {
    std::array<int, 3> fds = {-1, -1, -1};
    ~ChildEnds() {
        for (int& fd : fds) closeFd(fd);
    }
};

int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args, Ready ready, Input input) {
    try {
        start(args, input);
        if (ready == Ready::Await) {
            awaitReady();
        }
    } catch (...) {
        end();
        throw;
    }
}

SimProcess::~SimProcess() { end(); }

void SimProcess::start(const std::vector<std::string>& args, Input input) {
    ChildEnds child;
    int ends[2];
    openPipe(ends);
    outFd = ends[0];
    child.fds[STDOUT_FILENO] = ends[1];
    openPipe(ends);
    errFd = ends[0];
    child.fds[STDERR_FILENO] = ends[1];
    if (input == Input::Piped) {
        openPipe(ends);
        child.fds[STDIN_FILENO] = ends[0];
        inFd = ends[1];
    }
    pid = spawnProgram(SKELDA_SIM, args, child.fds, environ);
}

// Its first line is the terminal's path, its second the ready line.
void SimProcess::awaitReady() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(defaultTimeoutMs);
    while (std::count(out.begin(), out.end(), '\n') < 2) {
        if (outFd < 0) {
            notReady("closed its output before it was ready (exit status " +
                     std::to_string(wait()) + ")");
        }
        if (Clock::now() >= deadline) {
            notReady("was not ready within " + std::to_string(defaultTimeoutMs) + " ms");
        }
        pump(deadline);
    }
    const size_t pathEnd = out.find('\n');
    const size_t readyEnd = out.find('\n', pathEnd + 1);
    if (out.substr(pathEnd + 1, readyEnd - pathEnd - 1) != readyLine) {
        notReady("did not say \"" + readyLine + "\" on its second line");
    }
    path = out.substr(0, pathEnd);
    outputStart = readyEnd + 1;
}

void SimProcess::notReady(const std::string& what) {
    throw std::runtime_error("skelda-sim " + what + "; standard output: \"" + out +
                             "\", standard error: \"" + err + "\"");
}

// Reads what either pipe holds, waiting for it until `until`; false when
// nothing came.
bool SimProcess::pump(Clock::time_point until) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};  // poll skips closed ones
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        return false;
    }
    readFrom(outFd, fds[0].revents, out);
    readFrom(errFd, fds[1].revents, err);
    return true;
}

bool SimProcess::reap() {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) {
        return false;
    }
    status = exitStatus(raw);
    return true;
}

void SimProcess::writeStdin(const std::string& text) {
    if (inFd < 0) {
        throw std::logic_error("skelda-sim was started without a standard input pipe");
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(inFd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            throw systemError("write to skelda-sim failed", errno);
        }
        done += static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
}

void SimProcess::closeStdin() { closeFd(inFd); }

// Reads its pipes meanwhile, so that a full pipe never holds it up.
int SimProcess::wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (status < 0 && !reap()) {
        if (Clock::now() >= deadline) {
            return -1;
        }
        pump(std::min(deadline, Clock::now() + exitPollStep));
    }
    while (pump(Clock::now())) {
    }
    return status;
}

int SimProcess::stop(int signal, int timeoutMs) {
    if (status < 0) {
        kill(pid, signal);
    }
    return wait(timeoutMs);
}

void SimProcess::end() {
    if (pid > 0 && stop(SIGTERM) < 0) {
        kill(pid, SIGKILL);
        int raw = 0;
        if (waitpid(pid, &raw, 0) == pid) {
            status = exitStatus(raw);
        }
    }
    for (int* fd : {&outFd, &errFd, &inFd}) closeFd(*fd);
}

}  // namespace zelvik_test
