/*
 * Turns a pty pair into a fake ttyACM device inside the private /dev. The constructor opens the
 * master and a slave of its own, then points /dev/ttyACM<index> at the slave. send and receive
 * drive the master as the adapter, and answerNextFrame runs one receive-then-send on a worker
 * thread. The destructor removes the node and the udev record before closing both ends.
 */
#include "ptyFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fakeUdev.h"

namespace zelvik_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    // errno is read at the moment of the throw, so fail must come right after the call that
    // failed.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

FakeAcm::FakeAcm(int index) : index(index), nodePath("/dev/ttyACM" + std::to_string(index)) {
    requirePrivateDev();
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) fail("posix_openpt");
    if (grantpt(master) != 0 || unlockpt(master) != 0) fail("grantpt/unlockpt");
    const char* name = ptsname(master);
    if (!name) fail("ptsname");
    slaveName = name;
    slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) fail("open " + slaveName);
    // Any node left behind is removed first, because symlink fails when the path already exists.
    unlink(nodePath.c_str());
    if (symlink(slaveName.c_str(), nodePath.c_str()) != 0) fail("symlink " + nodePath);
}

FakeAcm::FakeAcm(int index, const std::string& serial) : FakeAcm(index) {
    writeUdevRecord(index, adapterRecord(serial));
}

FakeAcm::~FakeAcm() {
    removeNode();
    removeUdevRecord(index);
    // The node and the record are gone before the pty closes, so the host cannot find the device
    // while its ends shut.
    if (slave >= 0) close(slave);
    unplug();
}

void FakeAcm::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        // EINTR is retried. A short write only advances the offset, and the loop writes the rest.
        if (n < 0 && errno != EINTR) fail("write to pty master");
        if (n > 0) done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> FakeAcm::receive(size_t count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is worked out again each round. With a 2000 ms limit and 1500 ms
        // spent, poll waits at most 500 ms.
        if (left.count() <= 0) break;
        pollfd p{master, POLLIN, 0};
        // A timeout, an interrupted poll or an event without POLLIN loops back, and the deadline
        // check ends the wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN)) continue;
        uint8_t chunk[256];
        // The chunk is capped at the bytes still wanted, so receive(4, ...) never takes a fifth
        // byte meant for a later call.
        const ssize_t n = read(master, chunk, std::min(sizeof chunk, count - bytes.size()));
        // End of file or a read error, as once the slave side is gone, ends the receive with what
        // has come so far.
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

std::future<std::vector<uint8_t>> FakeAcm::answerNextFrame(size_t frameLen,
                                                           std::vector<uint8_t> answer,
                                                           int delayMs) {
    // The worker captures this, so the fixture must outlive the future. The frame is returned even
    // when fewer than frameLen bytes came within 5000 ms.
    return std::async(std::launch::async, [this, frameLen, answer, delayMs] {
        std::vector<uint8_t> frame = receive(frameLen, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        send(answer);
        return frame;
    });
}

void FakeAcm::unplug() {
    // Setting master to -1 makes a second call, and the destructor's call after an unplug, do
    // nothing.
    if (master >= 0) close(master);
    master = -1;
}

void FakeAcm::removeNode() { unlink(nodePath.c_str()); }

termios FakeAcm::settings() const {
    termios t{};
    // The settings are read through the fixture's own slave descriptor, which stays open while the
    // host reopens the port.
    if (tcgetattr(slave, &t) != 0) fail("tcgetattr " + slaveName);
    return t;
}

void FakeAcm::setSettings(const termios& settings) {
    if (tcsetattr(slave, TCSANOW, &settings) != 0) fail("tcsetattr " + slaveName);
}

}  // namespace zelvik_test
