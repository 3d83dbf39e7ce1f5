/*
 * Drives the adapter's serial device directly. The constructor opens it without blocking and sets
 * raw mode, with reads that return at once. Each exchange writes the frame in one call, then polls
 * and reads until the expected answer length has arrived or the deadline passes.
 */
#include "bareLink.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "exchangeScript.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    // Rounded up, so 0.3 ms left still gives poll 1 ms rather than 0, which would end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

BareLink::BareLink(const std::string& path)
    : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        close(fd);
        throw std::runtime_error(path + " is not a terminal: " + std::strerror(errno));
    }
    cfmakeraw(&tty);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tty);
}

BareLink::~BareLink() { close(fd); }

bool BareLink::exchange(const uint8_t* frame, size_t length, uint8_t* answer, size_t answerLength,
                        int timeoutMs) {
    if (write(fd, frame, length) != static_cast<ssize_t>(length)) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t received = 0;
    while (received < answerLength) {
        pollfd waiting = {fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, millisecondsLeft(deadline));
        // An interrupted poll is retried with the time still left, not with a fresh timeout.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = read(fd, answer + received, answerLength - received);
        if (n > 0) {
            received += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

bool BareLink::exchange(const Exchange& step, uint8_t* answer) {
    return exchange(step.frame.data(), step.frame.size(), answer, step.answerLength,
                    step.timeoutMs) &&
           step.accepts(answer);
}

void BareLink::discardInput(int quietMs) {
    uint8_t dropped[256];
    pollfd waiting = {fd, POLLIN, 0};
    while (poll(&waiting, 1, quietMs) > 0 && read(fd, dropped, sizeof dropped) > 0) {
    }
}
