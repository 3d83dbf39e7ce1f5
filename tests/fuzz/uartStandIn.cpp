/*
 * Diverts the wrapped libc calls made on the one installed path to a /dev/null descriptor and
 * passes all other calls to the real ones. Reads serve fed bytes from a cursor, a write releases
 * bytes fed as an answer, and a poll of that descriptor alone answers at once from what is left.
 * Call install before the transport opens the path.
 */
#include "uartStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

extern "C" {
// The linker routes each wrapped call to its __wrap_ function; the __real_ names reach the
// original ones.
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);
int __real_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int action, const termios* settings);
int __wrap_open(const char* path, int flags, ...);
int __wrap_close(int fd);
ssize_t __wrap_read(int fd, void* buffer, size_t count);
ssize_t __wrap_write(int fd, const void* buffer, size_t count);
int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs);
int __wrap_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
int __wrap_tcgetattr(int fd, termios* settings);
int __wrap_tcsetattr(int fd, int action, const termios* settings);
}

namespace {

// One thread only: the fuzz targets run their inputs one after another.
struct Node {
    std::string path;
    int fd = -1;
    std::vector<uint8_t> waiting;
    // Bytes before next have been read; read never moves next past the end of waiting.
    size_t next = 0;
    bool untilWritten = false;
};

Node node;

bool isNode(int fd) { return fd >= 0 && fd == node.fd; }

// Example: 10 bytes fed with next at 4 leaves 6; while untilWritten is set, 0.
size_t waitingBytes() { return node.untilWritten ? 0 : node.waiting.size() - node.next; }

// A poll on any other descriptor set, or on more than one descriptor, goes to the real call.
bool pollsTheNode(const pollfd* fds, nfds_t count) { return count == 1 && isNode(fds[0].fd); }

int pollNode(pollfd& port) {
    // There is no wait, so an empty node returns 0 at once, as a time-out would.
    port.revents = waitingBytes() > 0 ? (port.events & POLLIN) : 0;
    return port.revents != 0 ? 1 : 0;
}

}  // namespace

namespace fakeuart {

void install(const std::string& path) { node.path = path; }

void feed(const uint8_t* bytes, size_t size, bool asAnswer) {
    node.waiting.assign(bytes, bytes + size);
    node.next = 0;
    node.untilWritten = asAnswer;
}

}  // namespace fakeuart

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // The mode argument is passed only with O_CREAT or O_TMPFILE.
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    // An empty path means nothing is installed.
    if (node.path.empty() || node.path != path) return __real_open(path, flags, mode);
    node.fd = __real_open("/dev/null", flags);
    return node.fd;
}

int __wrap_close(int fd) {
    // Forgetting the fd stops a later reuse of that number from being diverted.
    if (isNode(fd)) node.fd = -1;
    return __real_close(fd);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (!isNode(fd)) return __real_read(fd, buffer, count);
    const size_t n = std::min(count, waitingBytes());
    if (n > 0) std::memcpy(buffer, node.waiting.data() + node.next, n);
    node.next += n;
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    // Bytes fed as an answer appear only after this, so reads that drain the port before a request
    // find nothing.
    if (isNode(fd)) node.untilWritten = false;
    return __real_write(fd, buffer, count);
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
    return pollsTheNode(fds, count) ? pollNode(fds[0]) : __real_poll(fds, count, timeoutMs);
}

int __wrap_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    return pollsTheNode(fds, count) ? pollNode(fds[0]) : __real_ppoll(fds, count, timeout, mask);
}

int __wrap_tcgetattr(int fd, termios* settings) {
    if (!isNode(fd)) return __real_tcgetattr(fd, settings);
    std::memset(settings, 0, sizeof *settings);
    return 0;
}

int __wrap_tcsetattr(int fd, int action, const termios* settings) {
    return isNode(fd) ? 0 : __real_tcsetattr(fd, action, settings);
}
