// The serial helper over a pipe: the pipe's read end stands in for the port,
// the test writes the adapter's bytes into the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bytes.h"
#include "descheduledIo.h"
#include "serialPort.h"

namespace {

using zelvik_test::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// pipe2 gets O_NONBLOCK, so both ends are nonblocking and waiting() returns at once on an empty
// pipe; the destructor closes the port end first, then the adapter end unless hangUp already did.
class Line {
public:
    Line() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        port = fds[0];
        adapter = fds[1];
    }
    ~Line() {
        close(port);
        hangUp();
    }
    void send(const Bytes& bytes) {
        ASSERT_EQ(write(adapter, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Each delayed send runs on its own thread holding this, so joinLater must be called before
    // the Line is destroyed.
    void sendLater(int ms, Bytes bytes) {
        later.emplace_back([this, ms, bytes] {
            std::this_thread::sleep_for(milliseconds(ms));
            send(bytes);
        });
    }
    void joinLater() {
        for (auto& t : later) t.join();
        later.clear();
    }
    void hangUp() {
        if (adapter >= 0) close(adapter);
        adapter = -1;
    }
    // Takes up to 4096 bytes without blocking; a failed read, such as on an empty pipe, gives -1
    // and so an empty result.
    Bytes waiting() {
        Bytes bytes(4096);
        const ssize_t n = ::read(port, bytes.data(), bytes.size());
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
    }
    Bytes read(SerialPort& serial, int wanted, int timeoutMs) {
        // At least one byte is allocated so data() has storage even when wanted is 0; the result
        // is then cut to the count readAnswer returned.
        Bytes into(size_t(std::max(wanted, 1)), 0);
        const int got =
            serial.readAnswer(port, reinterpret_cast<char*>(into.data()), wanted, timeoutMs);
        into.resize(size_t(got));
        return into;
    }

    int port = -1;

private:
    int adapter = -1;
    std::vector<std::thread> later;
};

TEST(SerialPortRead, TakesTheAnswerUpToTheWantedLengthInBursts) {
    Line line;
    SerialPort serial;
    line.send({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(line.read(serial, 4, 1000), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(line.waiting(), (Bytes{5, 6}));  // the rest stays for the caller

    line.send({7, 8});
    line.sendLater(30, {9});
    line.sendLater(60, {10, 11});
    // The five bytes come in three bursts at about 0, 30 and 60 ms, all well inside the 5000 ms
    // time-out, so the read must gather them across bursts.
    EXPECT_EQ(line.read(serial, 5, 5000), (Bytes{7, 8, 9, 10, 11}));
    line.joinLater();
}

// A loaded machine (or an emulator) may deschedule the reader after its
// first burst until past the deadline, while the rest of the answer comes.
// Regression: a deadline already passed was taken as quiet without looking,
// so the whole answer counted as short, as a failure with a settle behind it.
TEST(SerialPortRead, AReaderWokenPastItsDeadlineTakesAllThatArrived) {
    Line line;
    SerialPort serial;
    line.send({0x04, 0x01});
    // The second half is written while the reader is held for 400 ms, longer than its 300 ms
    // time-out, yet the read must still return all four bytes.
    zelvik_test::holdAfterNextRead(line.port, milliseconds(400), [&] { line.send({0x4F, 0x4B}); });
    EXPECT_EQ(line.read(serial, 4, 300), (Bytes{0x04, 0x01, 0x4F, 0x4B}));
    const auto start = Clock::now();
    serial.settleBeforeRequest(line.port);
    EXPECT_LT(Clock::now() - start, milliseconds(250)) << "a whole answer needs no settle";
}

TEST(SerialPortRead, ShortAnswerAfterTheWholeTimeOut) {
    Line line;
    SerialPort serial;
    line.send({1, 2});
    const auto start = Clock::now();
    EXPECT_EQ(line.read(serial, 4, 100), (Bytes{1, 2}));
    // The short answer comes back only after the 100 ms time-out has run, with 5 ms of slack in
    // the bound.
    EXPECT_GE(Clock::now() - start, milliseconds(95));
}

TEST(SerialPortRead, NoTimeOutOrNothingWantedReadsNothing) {
    Line line;
    SerialPort serial;
    line.send({1});
    // Zero and negative time-outs and a zero wanted length each return nothing without reading, so
    // the one byte sent stays in the pipe.
    for (const auto& [wanted, timeoutMs] : {std::pair{1, 0}, {1, -3}, {0, 500}}) {
        EXPECT_TRUE(line.read(serial, wanted, timeoutMs).empty()) << wanted << " " << timeoutMs;
    }
    EXPECT_EQ(line.waiting(), Bytes{1});
}

TEST(SerialPortRead, AHangUpEndsTheWaitAndMarksTheDeviceLost) {
    Line line;
    SerialPort serial;
    EXPECT_FALSE(serial.deviceLost());
    line.send({1});
    // Closing the write end after the byte leaves the pipe at its end, so the read returns the one
    // byte well before its 5000 ms time-out.
    line.hangUp();
    const auto start = Clock::now();
    EXPECT_EQ(line.read(serial, 4, 5000), Bytes{1});
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
    EXPECT_TRUE(serial.deviceLost());
}

// Regression: a descriptor that polls readable but reads nothing (at its end,
// say) kept the read spinning past its time-out for ever.
TEST(SerialPortRead, ReadableButEmptyEndsAtTheTimeOut) {
    // Reads of /dev/null return 0 at once while poll reports it readable, so only the time-out can
    // end the read.
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    SerialPort serial;
    char into[4];
    const auto start = Clock::now();
    EXPECT_EQ(serial.readAnswer(fd, into, 4, 50), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    close(fd);
}

TEST(SerialPortIo, OnlyErrorsOfAGoneDeviceMarkItLost) {
    for (const auto& [error, lost] :
         {std::pair{EAGAIN, false}, {EINTR, false}, {EIO, true}, {ENODEV, true}, {ENXIO, true}}) {
        SerialPort serial;
        serial.noteIoError(error);
        EXPECT_EQ(serial.deviceLost(), lost) << error;
    }
}

TEST(SerialPortSettle, DropsWhatWaitsBeforeARequest) {
    Line line;
    SerialPort serial;
    line.send({0xEE, 0xEE});
    serial.settleBeforeRequest(line.port);
    EXPECT_TRUE(line.waiting().empty());
}

// The late bytes come 30 ms after a 100 ms time-out ran out.
TEST(SerialPortSettle, AfterAMissingOrShortAnswerWaitsForTheLateOneAndDropsIt) {
    // One case gets no answer and one gets a byte short of the two wanted; after each,
    // settleBeforeRequest must wait out the late answer and leave the pipe empty.
    const std::vector<Bytes> firstParts = {{}, {0x04}};
    for (const Bytes& part : firstParts) {
        Line line;
        SerialPort serial;
        line.send(part);
        EXPECT_EQ(line.read(serial, 2, 100), part);
        line.sendLater(30, {0x04, 0x01});
        serial.settleBeforeRequest(line.port);
        line.joinLater();
        EXPECT_TRUE(line.waiting().empty()) << part.size();
    }
}

TEST(SerialPortSettle, SurplusBehindAnAnswerIsDroppedWithWhatFollowsIt) {
    Line line;
    SerialPort serial;
    line.send({0x04, 0x01, 0x04});
    EXPECT_EQ(line.read(serial, 2, 40), (Bytes{0x04, 0x01}));
    line.sendLater(20, {0x01});
    serial.settleBeforeRequest(line.port);
    line.joinLater();
    EXPECT_TRUE(line.waiting().empty());
}

TEST(SerialPortSettle, AWholeAnswerWithNothingBehindItCostsNoWait) {
    Line line;
    SerialPort serial;
    line.send({0x04, 0x01});
    EXPECT_EQ(line.read(serial, 2, 500), (Bytes{0x04, 0x01}));
    const auto start = Clock::now();
    serial.settleBeforeRequest(line.port);
    EXPECT_LT(Clock::now() - start, milliseconds(250));
}

TEST(SerialPortSettle, AnAdapterThatNeverStopsTalkingDoesNotHoldTheRequestForEver) {
    Line line;
    SerialPort serial;
    EXPECT_TRUE(line.read(serial, 2, 200).empty());
    // The first read times out empty, which makes the settle wait; the babble thread then writes a
    // byte every 10 ms so the line is never quiet, and the settle must still give up within 1 to 6
    // seconds.
    std::atomic<bool> talking{true};
    std::thread babble([&] {
        while (talking) {
            line.send({0x55});
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    const auto start = Clock::now();
    serial.settleBeforeRequest(line.port);
    const auto took = Clock::now() - start;
    talking = false;
    babble.join();
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(6000));
}

}  // namespace
