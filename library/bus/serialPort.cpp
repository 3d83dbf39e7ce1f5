#include "serialPort.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

// The longest time-out of a command the callers go on from (the boot and
// page commands) bounds how long the line must stay quiet.
constexpr int64_t maxQuietUs = 500000;
// An adapter that never stops talking does not hold the next request back
// for longer than this on top of the quiet time.
constexpr int64_t babbleLimitUs = 1000000;
constexpr int discardChunk = 256;
// Bounds one sweep of the input queue; what is left counts as surplus.
constexpr int maxDiscardReads = 16;

bool isDeviceGone(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

}  // namespace

void SerialPort::makeRaw(termios& settings) {
    settings.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    settings.c_iflag &=
        ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    settings.c_oflag &= ~(OPOST | ONLCR);
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VMIN] = 0;
}

int64_t SerialPort::nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SerialPort::noteIoError(int error) {
    if (isDeviceGone(error)) {
        lost = true;
    }
}

// A deadline already passed polls without waiting, so what has arrived by
// then is still seen.
SerialPort::Ready SerialPort::waitForData(int fd, int64_t untilUs) {
    for (;;) {
        const int64_t leftUs = std::max<int64_t>(untilUs - nowUs(), 0);
        const timespec wait = {static_cast<time_t>(leftUs / 1000000),
                               static_cast<long>(leftUs % 1000000) * 1000};
        pollfd port = {fd, POLLIN, 0};
        const int ready = ppoll(&port, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (port.revents & (POLLERR | POLLNVAL)) != 0) {
            lost = true;
            return Ready::Gone;
        }
        if ((port.revents & POLLIN) != 0) {
            return Ready::Data;
        }
        if ((port.revents & POLLHUP) != 0) {
            lost = true;
            return Ready::Gone;
        }
        return Ready::Quiet;
    }
}

int SerialPort::readAnswer(int fd, char* into, int wanted, int timeoutMs) {
    int got = 0;
    if (timeoutMs > 0 && wanted > 0) {
        const int64_t deadlineUs = nowUs() + static_cast<int64_t>(timeoutMs) * 1000;
        while (got < wanted && waitForData(fd, deadlineUs) == Ready::Data) {
            const ssize_t n = read(fd, into + got, static_cast<size_t>(wanted - got));
            if (n > 0) {
                got += static_cast<int>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                noteIoError(errno);
                break;
            } else if (nowUs() >= deadlineUs) {
                break;  // readable yet empty: end on time rather than spin
            }
        }
    }
    quietMs = timeoutMs;
    unsettled = got < wanted;
    return got;
}

int SerialPort::discardWaiting(int fd) {
    char scratch[discardChunk];
    int discarded = 0;
    for (int reads = 0; reads < maxDiscardReads; ++reads) {
        pollfd port = {fd, POLLIN, 0};
        if (poll(&port, 1, 0) <= 0 || (port.revents & POLLIN) == 0) {
            return discarded;
        }
        const ssize_t n = read(fd, scratch, sizeof scratch);
        if (n <= 0) {
            return discarded;
        }
        discarded += static_cast<int>(n);
    }
    return discarded;
}

void SerialPort::settleBeforeRequest(int fd) {
    const bool surplus = discardWaiting(fd) > 0;
    const int64_t quietUs = std::min<int64_t>(static_cast<int64_t>(quietMs) * 1000, maxQuietUs);
    const bool wait = (unsettled || surplus) && quietUs > 0;
    unsettled = false;
    if (!wait) {
        return;
    }
    const int64_t giveUpUs = nowUs() + quietUs + babbleLimitUs;
    int64_t quietUntilUs = nowUs() + quietUs;
    while (quietUntilUs < giveUpUs && waitForData(fd, quietUntilUs) == Ready::Data) {
        discardWaiting(fd);
        quietUntilUs = std::min(nowUs() + quietUs, giveUpUs);
    }
}
