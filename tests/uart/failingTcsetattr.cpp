/*
 * Wraps tcsetattr through the linker's --wrap convention: while a nonzero errno is stored, every
 * call fails with it; otherwise the call reaches the real function.
 */
#include "failingTcsetattr.h"

#include <termios.h>

#include <atomic>
#include <cerrno>

extern "C" {
int __real_tcsetattr(int fd, int action, const termios* settings);
int __wrap_tcsetattr(int fd, int action, const termios* settings);
}

namespace {
std::atomic<int> failure{0};
}

void setTcsetattrFailure(int error) { failure = error; }

int __wrap_tcsetattr(int fd, int action, const termios* settings) {
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return __real_tcsetattr(fd, action, settings);
}
