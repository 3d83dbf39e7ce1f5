/*
 * Serves one fake spidev node through link-time wraps of open, close and ioctl, with all state in
 * a single mutex-guarded static Node. install sets the path and the slave callback and clears the
 * counters and logs. Opening exactly that path then yields a /dev/null descriptor that is
 * remembered, and ioctls on remembered descriptors become either a logged full-duplex exchange
 * through the slave or a logged setting. Tests read the logs back afterwards, or arm one setting
 * request or one numbered exchange to fail.
 */
#include "fakeSpidev.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <set>

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_open(const char* path, int flags, ...);
int __wrap_close(int fd);
int __wrap_ioctl(int fd, unsigned long request, ...);
}

namespace fakespi {
namespace {

struct Node {
    std::mutex mutex;
    std::string path;
    Slave slave;
    // Every descriptor opened on the path and not yet closed: several
    // transports may hold the node at once.
    std::set<int> fds;
    unsigned long failingSetting = 0;
    int failingExchange = 0;
    int failingErrno = 0;
    int exchangeCount = 0;
    int closes = 0;
    std::vector<Setting> settings;
    std::vector<Exchange> exchanges;
};

Node& node() {
    static Node instance;
    return instance;
}

int serveSetting(Node& n, unsigned long request, const void* arg) {
    // Only the max-speed request is read as 32 bits. Every other request is read as a single byte,
    // whatever its argument's width.
    const uint32_t value = request == SPI_IOC_WR_MAX_SPEED_HZ ? *static_cast<const uint32_t*>(arg)
                                                              : *static_cast<const uint8_t*>(arg);
    n.settings.push_back({request, value});
    if (request == n.failingSetting) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int serveExchange(Node& n, const spi_ioc_transfer* trx) {
    // The count rises before the check, so failExchange(2, EIO) passes the first exchange and
    // fails the second. A failed exchange is counted, but neither logged nor handed to the slave.
    if (++n.exchangeCount == n.failingExchange) {
        errno = n.failingErrno;
        return -1;
    }
    // The transfer struct carries buffer addresses as 64-bit integers, so they go through
    // uintptr_t to become pointers again.
    const auto* mosi = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(trx->tx_buf));
    auto* miso = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(trx->rx_buf));
    n.exchanges.push_back({std::vector<uint8_t>(mosi, mosi + trx->len), trx->speed_hz,
                           trx->bits_per_word, trx->delay_usecs, trx->cs_change});
    n.slave(mosi, miso, trx->len);
    return static_cast<int>(trx->len);
}

}  // namespace

void install(const std::string& path, Slave slave) {
    Node& n = node();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.path = path;
    n.slave = std::move(slave);
    n.failingSetting = 0;
    n.failingExchange = 0;
    n.exchangeCount = 0;
    n.closes = 0;
    n.settings.clear();
    n.exchanges.clear();
}

// An empty path matches no open, so every later open goes to the system.
void uninstall() { install("", nullptr); }

void failSetting(unsigned long request) {
    std::lock_guard<std::mutex> lock(node().mutex);
    node().failingSetting = request;
}

void failExchange(int number, int error) {
    std::lock_guard<std::mutex> lock(node().mutex);
    node().failingExchange = number;
    node().failingErrno = error;
}

std::vector<Setting> settings() {
    std::lock_guard<std::mutex> lock(node().mutex);
    return node().settings;
}

std::vector<Exchange> exchanges() {
    std::lock_guard<std::mutex> lock(node().mutex);
    return node().exchanges;
}

bool isOpen() {
    std::lock_guard<std::mutex> lock(node().mutex);
    return !node().fds.empty();
}

int closeCount() {
    std::lock_guard<std::mutex> lock(node().mutex);
    return node().closes;
}

}  // namespace fakespi

using fakespi::node;

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // open() passes a mode only with O_CREAT or O_TMPFILE, so reading one otherwise would take an
    // argument that was never passed.
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    auto& n = node();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (n.path.empty() || n.path != path) {
        return __real_open(path, flags, mode);
    }
    // A real /dev/null descriptor stands in for the node, so read, write and close work on it.
    // Only ioctls are intercepted.
    const int fd = __real_open("/dev/null", flags);
    if (fd >= 0) n.fds.insert(fd);
    return fd;
}

int __wrap_close(int fd) {
    auto& n = node();
    {
        std::lock_guard<std::mutex> lock(n.mutex);
        // The descriptor leaves the set before the real close frees its number, so a later open
        // that reuses the number does not route ioctls here. Closes of other descriptors are not
        // counted.
        if (n.fds.erase(fd) > 0) ++n.closes;
    }
    return __real_close(fd);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    auto& n = node();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (n.fds.count(fd) == 0) {
        return __real_ioctl(fd, request, arg);
    }
    // Only a one-transfer message is served as an exchange. Every other request on the node's
    // descriptors falls to serveSetting and is logged as a setting.
    if (request == SPI_IOC_MESSAGE(1)) {
        return fakespi::serveExchange(n, static_cast<const spi_ioc_transfer*>(arg));
    }
    return fakespi::serveSetting(n, request, arg);
}
