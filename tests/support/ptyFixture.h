#pragma once

#include <termios.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace zelvik_test {

// A pty pair standing in for an adapter's serial device: /dev/ttyACM<index>
// links to the slave, the test drives the master as the adapter. Only inside
// the private /dev of tests/support/devns (the constructor throws elsewhere).
// The fixture keeps a slave descriptor of its own open, so the port keeps its
// settings and the master stays readable while the host closes and reopens.
class FakeAcm {
public:
    // Without a serial the node has no udev record: udevadm prints nothing.
    explicit FakeAcm(int index);
    // With a serial the node gets adapterRecord(serial).
    FakeAcm(int index, const std::string& serial);
    ~FakeAcm();
    FakeAcm(const FakeAcm&) = delete;
    FakeAcm& operator=(const FakeAcm&) = delete;

    const std::string& path() const { return nodePath; }  // /dev/ttyACM<index>
    const std::string& slavePath() const { return slaveName; }
    int masterFd() const { return master; }

    // Adapter side: bytes to the host, and up to `count` bytes the host wrote
    // (fewer when `timeoutMs` passes first).
    void send(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> receive(size_t count, int timeoutMs);
    // One exchange played on a thread of its own: waits for a frame of
    // `frameLen` bytes, then sends `answer` (`delayMs` later); the future
    // holds the frame that came.
    std::future<std::vector<uint8_t>> answerNextFrame(size_t frameLen, std::vector<uint8_t> answer,
                                                      int delayMs = 0);

    // The adapter goes away: the master closes, the host's writes fail.
    void unplug();
    // The node disappears; the pty stays.
    void removeNode();

    termios settings() const;
    void setSettings(const termios& settings);

private:
    int index;
    std::string nodePath;
    std::string slaveName;
    int master = -1;
    int slave = -1;
};

}  // namespace zelvik_test
