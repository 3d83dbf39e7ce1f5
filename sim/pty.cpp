/*
 * Opens a pseudo-terminal, keeps both the master and the slave descriptor, sets both raw and
 * non-blocking, and closes them in close() or the destructor; a failed step throws a runtime_error
 * with errno's text.
 */
#include "sim/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bus.h"

namespace sim {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: " + zelvik::errorText(errno));
}

void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&t);
    // VMIN and VTIME of 0 make a read return at once with what is there, possibly nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fail("tcsetattr");
    }
}

}  // namespace

Pty::Pty() {
    masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd < 0) {
        fail("posix_openpt");
    }
    try {
        if (grantpt(masterFd) != 0) {
            fail("grantpt");
        }
        if (unlockpt(masterFd) != 0) {
            fail("unlockpt");
        }
        char name[128];
        if (ptsname_r(masterFd, name, sizeof name) != 0) {
            fail("ptsname_r");
        }
        path = name;
        makeRaw(masterFd);
        slaveFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slaveFd < 0) {
            fail("open of the pty slave");
        }
        makeRaw(slaveFd);
        if (fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK) != 0) {
            fail("fcntl");
        }
    } catch (...) {
        // A throwing constructor skips the destructor, so descriptors already opened are closed
        // here before the exception goes on.
        close();
        throw;
    }
}

Pty::~Pty() { close(); }

int Pty::unreadByHost() const {
    int pending = 0;
    // FIONREAD on the slave gives the bytes still queued for reading there; a closed slave or a
    // failed ioctl reports 0.
    return slaveFd >= 0 && ioctl(slaveFd, FIONREAD, &pending) == 0 ? pending : 0;
}

void Pty::close() {
    if (slaveFd >= 0) {
        ::close(slaveFd);
        slaveFd = -1;
    }
    if (masterFd >= 0) {
        ::close(masterFd);
        masterFd = -1;
    }
}

}  // namespace sim
