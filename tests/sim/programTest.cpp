/*
 * Runs the simulator program as a child process and drives it through its pseudo-terminal, the way
 * the host transports would. Port opens the slave path, or the link made under /dev, in raw
 * non-blocking mode. It writes whole frames and polls for an expected byte count until a deadline,
 * so a missing answer shows up as a short or empty result instead of a hang. Each test starts a
 * SimProcess with command-line options, exchanges hand-built frames, then checks the answers, the
 * link and fake udev record, the written image and log, or the exit status. SetUp calls
 * requirePrivateDev before every test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "adapterFrames.h"
#include "fakeUdev.h"
#include "referenceCrc.h"
#include "simProcess.h"
#include "simTestSupport.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::referenceCrc;
using zelvik_test::sealed;
using zelvik_test::SimProcess;

// The host side of the simulated device, raw as the transports set it.
class Port {
public:
    // O_NONBLOCK keeps open and read from blocking when the simulator is slow. cfmakeraw turns off
    // echo and byte translation, so frame bytes such as 0x0A or 0x0D pass unchanged.
    explicit Port(const std::string& path)
        : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Port() { close(fd); }
    bool send(const Bytes& bytes) {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Collects up to count bytes and returns early with fewer, possibly none, when the deadline
    // passes. Tests use a short timeout with an empty result to prove that no answer came.
    Bytes receive(size_t count, int timeoutMs = 2000) {
        Bytes got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Each poll waits at most 20 ms, so the deadline is checked at least that often even when
        // nothing arrives.
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[256];
                // The read is capped at the bytes still wanted, so bytes beyond count stay in the
                // terminal for the next receive. A read of zero or an error ends the wait at once.
                const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
                if (n <= 0) {
                    break;
                }
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
    Bytes exchange(const Bytes& frame, size_t answerLen) {
        EXPECT_TRUE(send(frame));
        return receive(answerLen);
    }

private:
    int fd;
};

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SimProgram : public ::testing::Test {
protected:
    void SetUp() override { zelvik_test::requirePrivateDev(); }
};

TEST_F(SimProgram, AnswersHandWrittenFramesOnTheLinkedNode) {
    // "0x" has no digits, so the simulator must refuse its arguments and exit with status 2 before
    // it prints the ready line. That is why this run does not wait for readiness.
    SimProcess sim({"--drive", "10", "--drive", "0x", "--link", "/dev/ttyACM2", "--serial", "AB12"},
                   SimProcess::Ready::DoNotAwait);
    ASSERT_EQ(sim.wait(), 2);  // "0x" is no id
    SimProcess good(
        {"--drive", "10", "--drive", "300,rate=2M", "--link", "/dev/ttyACM2", "--serial", "AB12"});
    char target[256] = {};
    ASSERT_GT(readlink("/dev/ttyACM2", target, sizeof target - 1), 0);
    // The link must be a symbolic link whose target is exactly the terminal path the simulator
    // reported.
    EXPECT_EQ(target, good.slavePath());
    const std::string record = fileText(zelvik_test::fakeUdevDir() + "/ttyACM2");
    EXPECT_NE(record.find("ZELVIK"), std::string::npos);
    EXPECT_NE(record.find("ZK_USB-TO-CAN"), std::string::npos);
    EXPECT_NE(record.find("E: ID_SERIAL_SHORT=AB12\n"), std::string::npos);

    // Opening the link name rather than the slave path checks that the link leads to a working
    // terminal.
    Port port("/dev/ttyACM2");
    EXPECT_EQ(port.exchange({9, 0}, 2), (Bytes{9, 1}));
    EXPECT_EQ(port.exchange({2, 2}, 6), (Bytes{2, 1, 'r', 0, 4, 2}));
    // 0x2C, 0x01 is 300 with the low byte first, the same order the drive id takes in the frame
    // below, followed by zeros up to 33 bytes.
    EXPECT_EQ(port.exchange({1, 0}, 33), simtest::padded({1, 0x2C, 0x01}, 33));
    // Register read of 0x802 from drive 300, time-out byte 7.
    EXPECT_EQ(port.exchange({4, 8, 7, 0x2C, 0x01, 0x41, 0x00, 0x02, 0x08, 0, 0, 0, 0}, 66),
              simtest::padded({4, 1, 0x41, 0x00, 0x02, 0x08, 'r', 0, 4, 2}, 66));
    // This generic frame goes to drive 10 (bytes 10, 0). Only 100 ms are allowed for an answer,
    // and the check expects none.
    EXPECT_TRUE(port.send({4, 2, 97, 10, 0, 0x41, 0x00}));
    EXPECT_EQ(port.receive(66, 100), Bytes{});  // drive 10 runs at 1M
    EXPECT_EQ(good.stop(), 0);
    // After a clean stop the simulator removes both the /dev link and its fake udev record.
    EXPECT_NE(access("/dev/ttyACM2", F_OK), 0);
    EXPECT_NE(access((zelvik_test::fakeUdevDir() + "/ttyACM2").c_str(), F_OK), 0);
}

TEST_F(SimProgram, SealedLinkSwallowsWakeUpAndSealsAnswers) {
    // bad-seal with answer=2 spoils the seal of the second answer only, so the first and third
    // answers must still be sealed correctly.
    SimProcess sim({"--uart", "--fault", "bad-seal,answer=2"});
    Port port(sim.slavePath());
    // The two 0x55 wake-up bytes come before the first sealed frame. The exact sealed answer shows
    // they were dropped and not read as part of the frame.
    const Bytes first = simtest::concat({0x55, 0x55}, sealed({9, 0}));
    EXPECT_EQ(port.exchange(first, 6), sealed({9, 1}));
    const Bytes broken = port.exchange(sealed({7, 0}), 6);
    ASSERT_EQ(broken.size(), 6u);
    EXPECT_NE(broken, sealed({7, 1}));
    Bytes badFrame = sealed({6, 0});
    // A sealed two-byte frame is 6 bytes long, so index 5 is in the seal. One flipped bit must
    // make the simulator stay silent.
    badFrame[5] ^= 1;
    EXPECT_TRUE(port.send(badFrame));
    EXPECT_EQ(port.receive(6, 100), Bytes{});
    // The same frame sent correctly right after the broken one is answered, so a rejected frame
    // leaves no bytes behind to spoil the next one.
    EXPECT_EQ(port.exchange(sealed({6, 0}), 6), sealed({6, 1}));
}

TEST_F(SimProgram, WritesTheProgrammedImageAndTheLogAtTheEnd) {
    const std::string dir = zelvik_test::fakeUdevDir();
    // Drive 10 starts in its bootloader. The image and the frame log are written only when the
    // program ends, so both are read after stop.
    SimProcess sim(
        {"--drive", "10,boot", "--image-out", dir + "/image.bin", "--log", dir + "/frames.log"});
    Port port(sim.slavePath());
    auto send = [&](const Bytes& payload, uint8_t timeoutByte) {
        return port.exchange(zelvik_test::genericFrame(10, payload, timeoutByte), 66);
    };
    const Bytes ok = simtest::padded({4, 1, 'O', 'K'}, 66);
    ASSERT_EQ(send({0xA1, 0x00, 0x50, 0x00, 0x08}, 47), ok);
    ASSERT_EQ(send({0xA2, 0, 0, 0, 0}, 241), ok);
    Bytes page(2048);
    for (size_t i = 0; i < page.size(); ++i) {
        // XOR with i >> 8 makes each 256-byte block differ from the others, so a chunk written at
        // the wrong offset changes the image.
        page[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    for (size_t chunk = 0; chunk < 32; ++chunk) {
        ASSERT_EQ(send(Bytes(page.begin() + 64 * chunk, page.begin() + 64 * chunk + 64), 241), ok);
    }
    // The checksum frame carries the reference CRC of the whole 2048-byte page, low byte first.
    const uint32_t crc = referenceCrc(page);
    ASSERT_EQ(
        send({0xA4, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}, 241),
        ok);
    ASSERT_EQ(send({0xA3, 0, 0, 0, 0}, 241), ok);
    // SIGINT must count as a normal end: exit status 0 with the image and log flushed.
    EXPECT_EQ(sim.stop(SIGINT), 0);
    std::ifstream image(dir + "/image.bin", std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, page);
    const std::string log = fileText(dir + "/frames.log");
    EXPECT_NE(log.find(" RX 04 05 2f 0a 00 a1 00 50 00 08\n"), std::string::npos);
    EXPECT_NE(log.find(" TX 04 01 4f 4b 00"), std::string::npos);
    // 36 frames were sent: the A1 and A2 frames, 32 chunks of 64 bytes, the A4 checksum and the A3
    // frame. Each one logs one RX line and one TX line, giving 72 lines. In the first RX line, 2f
    // is the time-out byte 47, 05 is the payload length, and 0a 00 is drive 10.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * 36);
}

TEST_F(SimProgram, AdapterVanishesAfterNFrames) {
    SimProcess sim({"--vanish-after", "2", "--link", "/dev/ttyACM0"});
    Port port("/dev/ttyACM0");
    EXPECT_EQ(port.exchange({9, 0}, 2), (Bytes{9, 1}));
    EXPECT_EQ(port.exchange({7, 0}, 2), (Bytes{7, 1}));
    // Once the second answer is read the device goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The device disappears some time after the second answer, so the test polls every 5 ms for up
    // to 3 s instead of checking once.
    while (access("/dev/ttyACM0", F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_NE(access("/dev/ttyACM0", F_OK), 0);
    // With the terminal gone, a write on the already open descriptor must fail, yet the program
    // still exits with status 0.
    EXPECT_FALSE(port.send({6, 0}));
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(SimProgram, StdinControlEndsTheProgram) {
    SimProcess sim({"--stdin-control"}, SimProcess::Ready::Await, SimProcess::Input::Piped);
    sim.writeStdin("quit\n");
    EXPECT_EQ(sim.wait(), 0);
    // Closing stdin with no command must end the program as cleanly as an explicit "quit" line.
    SimProcess eof({"--stdin-control"}, SimProcess::Ready::Await, SimProcess::Input::Piped);
    eof.closeStdin();
    EXPECT_EQ(eof.wait(), 0);
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST_F(SimProgram, DelayedAnswerArrivesLateWithoutHoldingBackTheNext) {
    // Only the second answer, the one to frame 7, is held back by 200 ms. The answer to frame 6,
    // sent after it, must not wait behind it.
    SimProcess sim({"--fault", "delay,answer=2,delay-ms=200"});
    Port port(sim.slavePath());
    EXPECT_EQ(port.exchange({9, 0}, 2), (Bytes{9, 1}));
    const auto sent = Clock::now();
    ASSERT_TRUE(port.send({7, 0}));
    // Both frames are sent before anything is read, so any queueing in the order of arrival would
    // put 7, 1 first.
    ASSERT_TRUE(port.send({6, 0}));
    EXPECT_EQ(port.receive(2), (Bytes{6, 1}));
    EXPECT_EQ(port.receive(2, 3000), (Bytes{7, 1}));
    const auto late = Clock::now() - sent;
    EXPECT_GE(late, milliseconds(200));
    // The upper bound leaves 2 s of slack over the delay, enough for a loaded machine but short of
    // an answer lost and found later.
    EXPECT_LT(late, milliseconds(2200));
}

TEST_F(SimProgram, DoubledAnswerArrivesTwice) {
    // Frame 9's second copy follows at once. Frame 7's copy comes 100 ms after its first answer.
    SimProcess sim({"--fault", "twice,frame=9", "--fault", "twice,frame=7,delay-ms=100"});
    Port port(sim.slavePath());
    EXPECT_EQ(port.exchange({9, 0}, 4), (Bytes{9, 1, 9, 1}));
    const auto sent = Clock::now();
    EXPECT_EQ(port.exchange({7, 0}, 2), (Bytes{7, 1}));
    // The 50 ms wait is shorter than the 100 ms delay, so an empty result shows the copy had not
    // left yet.
    EXPECT_EQ(port.receive(2, 50), Bytes{});  // its copy is 100 ms behind
    EXPECT_EQ(port.receive(2, 3000), (Bytes{7, 1}));
    EXPECT_GE(Clock::now() - sent, milliseconds(100));
    EXPECT_TRUE(port.send({6, 0}));
    // Asking for 4 bytes but getting exactly 6, 1 shows that frame 6 is not doubled and no stray
    // copy is left over.
    EXPECT_EQ(port.receive(4, 100), (Bytes{6, 1}));
}

TEST_F(SimProgram, StaleBytesWaitForTheHostOnOpenAndAreNotLogged) {
    const std::string log = zelvik_test::fakeUdevDir() + "/frames.log";
    // Stale bytes are queued in the terminal before any host opens it. They reach the first reader
    // but are never written to the log.
    SimProcess sim({"--stale", "0102ff", "--link", "/dev/ttyACM0", "--log", log});
    Port port("/dev/ttyACM0");
    // Asking for 8 bytes and getting 3 shows exactly the stale bytes were waiting, with nothing
    // else ahead of the first answer.
    EXPECT_EQ(port.receive(8, 100), (Bytes{1, 2, 0xFF}));
    EXPECT_EQ(port.exchange({9, 0}, 2), (Bytes{9, 1}));
    EXPECT_EQ(sim.stop(), 0);
    const std::string text = fileText(log);
    // Only the reset exchange is logged, one RX and one TX line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" RX 09 00\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" TX 09 01\n"), std::string::npos) << text;
}

TEST_F(SimProgram, PartialFrameIsTakenAfterTheQuietGap) {
    // A 30 ms quiet gap on the line marks a frame as complete even when it is shorter than its id
    // implies.
    SimProcess sim({"--gap-ms", "30"});
    Port port(sim.slavePath());
    EXPECT_EQ(port.exchange({3, 10, 0}, 2), (Bytes{3, 1}));
    EXPECT_EQ(port.exchange({6, 0}, 2), (Bytes{6, 1}));
    const auto sent = Clock::now();
    // The one-byte frame can only be taken once the 30 ms gap has passed, so the exchange must
    // take at least that long.
    EXPECT_EQ(port.exchange({8}, 1), Bytes{8});  // an update frame for no drive
    EXPECT_GE(Clock::now() - sent, milliseconds(30));
}

// Rounds to whole milliseconds would hold a 300 us answer for 1 ms or more.
// Medians against an untimed simulator, so a slow machine costs both alike.
TEST_F(SimProgram, TimedAnswerLeavesWithinMicrosecondsOfItsTime) {
    SimProcess timed({"--timing", "--latency-us", "150"});  // a reset answer takes 2 x 150 us
    SimProcess plain({});
    Port timedPort(timed.slavePath());
    Port plainPort(plain.slavePath());
    auto roundTripUs = [](Port& port) {
        const auto sent = Clock::now();
        EXPECT_EQ(port.exchange({9, 0}, 2), (Bytes{9, 1}));
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    };
    std::vector<long long> timedUs, plainUs;
    // Interleaving the two simulators spreads any slowdown of the machine over both sets of
    // samples.
    for (int i = 0; i < 200; ++i) {
        timedUs.push_back(roundTripUs(timedPort));
        plainUs.push_back(roundTripUs(plainPort));
    }
    auto median = [](std::vector<long long> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    // Every timed round trip must take at least its modelled 2 x 150 us, so the model never
    // answers early.
    EXPECT_GE(*std::min_element(timedUs.begin(), timedUs.end()), 300);
    // The timed median may exceed the untimed one by the modelled 300 us plus 500 us of slack. An
    // answer rounded up to whole milliseconds would break this bound.
    EXPECT_LT(median(timedUs), median(plainUs) + 300 + 500)
        << "timed median " << median(timedUs) << " us, untimed " << median(plainUs) << " us";
}

TEST_F(SimProgram, LinkOverARealFileIsRefused) {
    const std::string path = zelvik_test::fakeUdevDir() + "/plain";
    // A regular file already sits at the link path. The simulator must refuse to replace it, exit
    // with status 1 and name the reason on standard error.
    std::ofstream(path) << "x";
    SimProcess sim({"--link", path}, SimProcess::Ready::DoNotAwait);
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_NE(sim.errors().find("exists and is not a symbolic link"), std::string::npos);
}

}  // namespace
