/*
 * Starts skelda-sim in a forked child with its standard output and error, and stdin when asked,
 * connected to pipes. waitReady reads the first two output lines, the terminal path and the ready
 * line, through readLine, which keeps extra bytes in pendingOut. wait polls waitpid until a
 * deadline, caches the exit status and then drains both pipes into outText and errText for output
 * and errors. stop sends a signal first, and the destructor uses SIGKILL on a child that has not
 * been waited for.
 */
#include "simProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "programCommand.h"

namespace simtest {

SimProcess::SimProcess(const std::vector<std::string>& args, bool pipeStdin) {
    int o[2], e[2], i[2] = {-1, -1};
    // When pipeStdin is false, i stays {-1, -1}, and the close loops below skip those entries.
    if (pipe(o) != 0 || pipe(e) != 0 || (pipeStdin && pipe(i) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        if (pipeStdin) {
            dup2(i[0], 0);
        }
        // The child closes every pipe end above 2 after dup2. Otherwise the child would hold write
        // ends open and the parent would never see end of file.
        for (int fd : {o[0], o[1], e[0], e[1], i[0], i[1]}) {
            if (fd > 2) {
                close(fd);
            }
        }
        zelvik_test::execProgram(SKELDA_SIM, args);
        // Reached only if exec fails. _exit skips the test runner's atexit handlers and buffered
        // output in the forked copy.
        _exit(127);
    }
    // The parent closes the write ends so that reading out and err ends at end of file once the
    // child exits.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
    if (pipeStdin) {
        close(i[0]);
        in = i[1];
    }
}

SimProcess::~SimProcess() {
    if (status < 0 && pid > 0) {
        stop(SIGKILL);
    }
    for (int fd : {out, err, in}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Returns one line without its newline. Bytes read past that newline stay in pendingOut for the
// next call. It returns false on time-out, end of file or a read error.
bool SimProcess::readLine(int fd, std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = pendingOut.find('\n');
        if (nl != std::string::npos) {
            line = pendingOut.substr(0, nl);
            pendingOut.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        pendingOut.append(buf, static_cast<size_t>(n));
    }
}

bool SimProcess::waitReady(int timeoutMs) {
    std::string ready;
    // The first line names the terminal path and goes straight into path. The second must match
    // the ready text exactly.
    return readLine(out, path, timeoutMs) && readLine(out, ready, timeoutMs) &&
           ready == "skelda-sim ready";
}

void SimProcess::writeStdin(const std::string& text) {
    if (in >= 0 && write(in, text.data(), text.size()) < 0) {
        throw std::runtime_error("write to skelda-sim failed");
    }
}

void SimProcess::closeStdin() {
    if (in >= 0) {
        close(in);
        in = -1;
    }
}

void SimProcess::drain() {
    char buf[4096];
    ssize_t n;
    // outText starts with whatever readLine had read but not yet returned.
    outText = pendingOut;
    // These reads stop at end of file, since the child has exited and the parent holds no write
    // ends.
    while ((n = read(out, buf, sizeof buf)) > 0) {
        outText.append(buf, static_cast<size_t>(n));
    }
    while ((n = read(err, buf, sizeof buf)) > 0) {
        errText.append(buf, static_cast<size_t>(n));
    }
}

int SimProcess::wait(int timeoutMs) {
    if (status >= 0) {
        return status;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int raw = 0;
    // Polls every 5 ms without blocking. On time-out it returns -1 and leaves status unset, so a
    // later wait or the destructor can still finish the child.
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A signal death is reported as 128 plus the signal number, the shell convention. For example
    // SIGKILL (9) becomes 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    drain();
    return status;
}

int SimProcess::stop(int signal) {
    if (status < 0) {
        // An already ended child is not signalled again, because its pid may have been reused.
        kill(pid, signal);
    }
    return wait();
}

std::string SimProcess::output() { return outText; }

std::string SimProcess::errors() { return errText; }

}  // namespace simtest
