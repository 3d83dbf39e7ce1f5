/*
 * Tests UartDevice while the test itself plays the adapter on a pty master. The tests cover the
 * port settings and wake-up bytes on open, and the sealing of sent frames and the checking of
 * answer seals. They also cover timeouts, stale and late answers, the limits of the receive
 * buffer, and the loss of the device. The last test checks the debug dump. failingTcsetattr lets
 * one test make every termios write fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "failingTcsetattr.h"
#include "ptyFixture.h"
#include "receiveOverlap.h"
#include "sealedBytes.h"
#include "stdoutCapture.h"
#include "uartDevice.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::pattern;
using zelvik_test::Probed;
using zelvik_test::rxBytes;
using zelvik_test::sealed;

const char* const openFailedText =
    "[UART] Could not open the UART device... (is UART bus available on your device?)";
const char* const writeFailedLine = "[UART] Writing to UART Device failed. Device Unavailable!\n";
const char* const noAnswerLine = "[UART] Did not receive response from UART Device.\n";

using ProbedUart = Probed<UartDevice>;

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// qemu-user's termios translation drops rates above 460800 baud, so under
// the emulator a port cannot show the 1 Mbaud the transport asks for.
bool portHolds1Mbaud(zelvik_test::FakeAcm& acm) {
    // Sets the rate on a copy, reads back what the port kept, and then restores the saved
    // settings, so the port is unchanged afterwards.
    const termios saved = acm.settings();
    termios probe = saved;
    cfsetispeed(&probe, B1000000);
    cfsetospeed(&probe, B1000000);
    acm.setSettings(probe);
    const termios held = acm.settings();
    acm.setSettings(saved);
    return cfgetospeed(&held) == B1000000;
}

// The test plays the adapter on the pty master.
class UartTransport : public testing::Test {
protected:
    // Each test gets a fresh pty, so port settings and unread bytes never carry over from another
    // test.
    void SetUp() override { acm = std::make_unique<zelvik_test::FakeAcm>(0); }
    // The failure setting is process-wide, so clearing it here keeps a test that failed midway
    // from breaking every later tcsetattr.
    void TearDown() override { setTcsetattrFailure(0); }

    std::unique_ptr<ProbedUart> openUart() {
        auto uart = std::make_unique<ProbedUart>(acm->path());
        // The device writes two bytes as soon as it opens; reading them here, within 1000 ms,
        // keeps them out of any frame a test receives later.
        wakeUp = acm->receive(2, 1000);
        return uart;
    }

    std::unique_ptr<zelvik_test::FakeAcm> acm;
    Bytes wakeUp;
};

TEST_F(UartTransport, OpensRaw8N1At1MbaudAndWakesTheAdapter) {
    // The probe runs before the device opens, because afterwards the port would hold the device's
    // own settings.
    const bool rateShows = portHolds1Mbaud(*acm);
    termios before = acm->settings();
    // IEXTEN and HUPCL are set beforehand so that the last two checks can show the device leaves
    // flags it does not set alone.
    before.c_lflag |= IEXTEN;
    before.c_cflag |= HUPCL;
    acm->setSettings(before);

    auto uart = openUart();
    EXPECT_EQ(wakeUp, (Bytes{0x55, 0x55}));
    EXPECT_EQ(uart->getType(), zelvik::UART);
    EXPECT_EQ(uart->getId(), 0u);
    EXPECT_EQ(uart->getDeviceName(), acm->path());

    const termios t = acm->settings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                           IGNCR | ICRNL),
              0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    // With VMIN and VTIME both zero, a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // The rate is checked only where the probe showed that the port can keep it.
    if (rateShows) {
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B1000000));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1000000));
    } else {
        std::cout << "note: this port cannot hold 1 Mbaud (emulator?); rate not checked\n";
    }
    // Flags it does not name keep what the port had.
    EXPECT_NE(t.c_lflag & IEXTEN, 0u);
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
}

TEST_F(UartTransport, FailingTcsetattrStillBuildsTheTransportOnTheOldSettings) {
    const termios before = acm->settings();
    setTcsetattrFailure(EIO);
    zelvik_test::StdoutCapture capture;
    auto uart = std::make_unique<UartDevice>(acm->path());
    EXPECT_EQ(capture.take(),
              "[UART] Error " + std::to_string(EIO) + " from tcgetattr: " + strerror(EIO) + "\n");
    setTcsetattrFailure(0);
    // No wake-up bytes arrive when the settings could not be applied.
    EXPECT_TRUE(acm->receive(2, 100).empty());
    // An unchanged c_lflag shows that the old settings are still in force.
    EXPECT_EQ(acm->settings().c_lflag, before.c_lflag);

    char frame[5] = {0x09};
    // A one-byte frame goes out as five bytes: the byte itself and a four-byte seal.
    EXPECT_TRUE(uart->transmit(frame, 1, false, 0, 0, true));
    EXPECT_EQ(acm->receive(5, 1000).size(), 5u);
}

struct OpenFailure {
    const char* name;
    const char* path;
};

class UartOpenFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(UartOpenFailure, IsReportedAndThrown) {
    zelvik_test::StdoutCapture capture;
    try {
        // Both the missing node and /dev/null give the same text, printed on a line of its own and
        // also thrown as a C string.
        UartDevice uart(GetParam().path);
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(text, openFailedText);
    }
    EXPECT_EQ(capture.take(), std::string(openFailedText) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Nodes, UartOpenFailure,
                         testing::Values(OpenFailure{"missingNode", "/dev/ttyAMA0"},
                                         OpenFailure{"notATerminal", "/dev/null"}),
                         [](const testing::TestParamInfo<OpenFailure>& info) {
                             return info.param.name;
                         });

TEST_F(UartTransport, TransmitSealsTheFrameAndReturnsTheVerifiedAnswer) {
    auto uart = openUart();
    const Bytes answer = sealed({0x02, 0x01, 'r', 0x00, 0x04, 0x02});
    // answerNextFrame waits for a 13-byte frame, the nine bytes plus their seal, and replies with
    // the answer; its get() gives the bytes it answered.
    auto sent = acm->answerNextFrame(13, answer);
    // The buffer has 13 bytes because transmit writes the four-byte seal into it after the nine
    // payload bytes, as the check on the buffer below shows.
    char buffer[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Asks for a six-byte answer within 2000 ms; the answer on the wire is six bytes plus its
    // seal, and getBytesReceived counts only the six.
    EXPECT_TRUE(uart->transmit(buffer, 9, true, 2000, 6, true));

    const Bytes wire = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0xE7, 0xE6, 0x76, 0x03};
    EXPECT_EQ(sent.get(), wire);
    EXPECT_EQ(Bytes(buffer, buffer + 13), wire);
    EXPECT_EQ(uart->getBytesReceived(), 6);
    // The seal stays behind the answer.
    EXPECT_EQ(rxBytes(*uart, 0, 10), answer);
    EXPECT_EQ(uart->messages(), 1u);
    EXPECT_EQ(uart->errors(), 0u);
}

// Regression: a stale answer, or one that came after its exchange gave up,
// used to be taken as the answer of the next request.
TEST_F(UartTransport, StaleOrLateAnswerIsNotTheNextRequestsAnswer) {
    auto uart = openUart();
    // An unrequested answer is waiting before any request is made; the 20 ms give it time to reach
    // the port.
    acm->send(sealed({0x02, 0x01}));
    usleep(20000);
    auto missed = acm->answerNextFrame(5, sealed({0x04, 0x01}), 80);  // 50 ms late
    char first[8] = {0x04};
    // The 30 ms wait fails: the waiting stale answer does not count, and the real answer comes too
    // late.
    EXPECT_FALSE(uart->transmit(first, 1, true, 30, 2, false));
    // Waits until the late answer has been written, so that it already sits on the port before the
    // next request goes out.
    missed.get();
    auto answered = acm->answerNextFrame(5, sealed({0x06, 0x01}));
    char next[8] = {0x06};
    ASSERT_TRUE(uart->transmit(next, 1, true, 2000, 2, false));
    // The device sent 06 sealed and holds 06 01, its own answer, and not the late 04 01.
    EXPECT_EQ(answered.get(), sealed({0x06}));
    EXPECT_EQ(rxBytes(*uart, 0, 2), (Bytes{0x06, 0x01}));
}

// The settle before a request reads the port, so it must not run while
// another thread's receive is reading it.
TEST_F(UartTransport, ARequestWaitingForItsAnswerWaitsForAReceiveInProgress) {
    auto uart = openUart();
    const long arrivedMs = zelvik_test::msUntilARequestPassesAWaitingReceive(*uart, *acm, 5, 300);
    // A result of at least 300 ms means the request went out only after the 300 ms receive had
    // finished.
    EXPECT_GE(arrivedMs, 300) << "-1: never sent";
}

TEST_F(UartTransport, TransmitWithoutWaitingLeavesTheLastAnswerAlone) {
    auto uart = openUart();
    const Bytes answer = sealed({0x09, 0x01});
    acm->send(answer);
    ASSERT_TRUE(uart->receive(2, 500, true, true));
    // This second answer arrives while no receive is running; a transmit that does not wait must
    // leave it unread.
    acm->send(sealed({0x07, 0x01}));
    char frame[5] = {0x08};
    EXPECT_TRUE(uart->transmit(frame, 1, false, 500, 2, true));
    EXPECT_EQ(acm->receive(5, 1000), sealed({0x08}));
    // Six bytes are compared: the two answer bytes of the first receive and their seal, with the
    // count and message total unchanged.
    EXPECT_EQ(rxBytes(*uart, 0, 6), answer);
    EXPECT_EQ(uart->getBytesReceived(), 2);
    EXPECT_EQ(uart->messages(), 1u);
}

TEST_F(UartTransport, ShorterSealedAnswerIsAcceptedAfterTheTimeout) {
    auto uart = openUart();
    acm->send(sealed({0x04, 0x01, 0x4F}));
    const auto start = std::chrono::steady_clock::now();
    // Asks for 10 bytes but only 3 come, so the receive runs about the full 100 ms before it takes
    // the shorter sealed answer.
    EXPECT_TRUE(uart->receive(10, 100, true, true));
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(uart->getBytesReceived(), 3);
    EXPECT_EQ(rxBytes(*uart, 0, 3), (Bytes{0x04, 0x01, 0x4F}));
}

struct BadAnswer {
    const char* name;
    Bytes bytes;
};

class UartBadSeal : public UartTransport, public testing::WithParamInterface<BadAnswer> {};

TEST_P(UartBadSeal, IsReportedAndClearsTheAnswer) {
    auto uart = openUart();
    acm->send(GetParam().bytes);
    zelvik_test::StdoutCapture capture;
    // Even with verbose output off, a bad seal prints its line; the first buffer byte and the byte
    // count are then zero.
    EXPECT_FALSE(uart->receive(6, 50, true, false));
    EXPECT_EQ(capture.take(), "[UART] ERROR CRC!\n");
    EXPECT_EQ(*uart->getRxBuffer(0), 0);
    EXPECT_EQ(uart->getBytesReceived(), 0);
}

Bytes corrupted(Bytes bytes) {
    // Flips the top bit of the third byte, which lies inside the payload, so the seal no longer
    // matches.
    bytes[2] ^= 0x80;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UartBadSeal,
    testing::Values(BadAnswer{"oneByte", {0x02}}, BadAnswer{"threeBytes", {0x02, 0x01, 0x03}},
                    // Four bytes are never a seal, not even the seal of nothing.
                    BadAnswer{"sealOfNothing", {0xFF, 0xFF, 0xFF, 0xFF}},
                    BadAnswer{"wrongSeal", corrupted(sealed({0x02, 0x01, 'r', 0x00, 0x04, 0x02}))}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return info.param.name; });

TEST_F(UartTransport, WithoutCrcCheckAnyBytesCountSealIncluded) {
    auto uart = openUart();
    const std::vector<std::pair<Bytes, int>> cases = {
        {{0x02, 0x01, 0x03}, 3}, {sealed({0x02, 0x01, 'r', 0x00, 0x04, 0x02}), 10}};
    for (const auto& [bytes, expected] : cases) {
        acm->send(bytes);
        zelvik_test::StdoutCapture capture;
        EXPECT_TRUE(uart->receive(6, 50, false, true));
        // Nothing is printed, not even for the bytes that carry no valid seal.
        EXPECT_EQ(capture.take(), "");
        EXPECT_EQ(uart->getBytesReceived(), expected);
        EXPECT_EQ(rxBytes(*uart, 0, bytes.size()), bytes);
    }
}

TEST_F(UartTransport, TimeoutOfZeroOrLessReadsNothing) {
    auto uart = openUart();
    const Bytes answer = sealed({0x09, 0x01});
    acm->send(answer);
    usleep(20000);
    // A timeout of 0 or -1 returns at once without reading; only the verbose call prints the
    // no-answer line.
    for (const int timeoutMs : {0, -1}) {
        zelvik_test::StdoutCapture verbose;
        EXPECT_FALSE(uart->receive(2, timeoutMs, true, true));
        EXPECT_EQ(verbose.take(), noAnswerLine);
        zelvik_test::StdoutCapture quiet;
        EXPECT_FALSE(uart->receive(2, timeoutMs, true, false));
        EXPECT_EQ(quiet.take(), "");
    }
    // The waiting answer is still there for the next read.
    EXPECT_TRUE(uart->receive(2, 500, true, true));
    EXPECT_EQ(rxBytes(*uart, 0, 6), answer);
}

TEST_F(UartTransport, MissingAnswerFailsAfterTheTimeout) {
    auto uart = openUart();
    char frame[6] = {0x02, 0x01};
    const auto start = std::chrono::steady_clock::now();
    zelvik_test::StdoutCapture capture;
    EXPECT_FALSE(uart->transmit(frame, 2, true, 30, 6, true));
    EXPECT_EQ(capture.take(), noAnswerLine);
    // The 30 ms timeout must really pass before the failure, and each failed exchange raises
    // errors by one.
    EXPECT_GE(msSince(start), 25);
    EXPECT_EQ(uart->errors(), 1u);
}

TEST_F(UartTransport, ReadingClearsTheFirst1024BytesOnly) {
    auto uart = openUart();
    const Bytes longAnswer = pattern(1104, 0x10);
    acm->send(longAnswer);
    // The long answer is received without a seal check, so all 1104 bytes count.
    ASSERT_TRUE(uart->receive(1100, 2000, false, false));
    ASSERT_EQ(uart->getBytesReceived(), 1104);

    acm->send(sealed({0x09, 0x01}));
    ASSERT_TRUE(uart->receive(2, 500, true, true));
    // The new answer fills bytes 0 to 5, two bytes and their seal; bytes 6 to 1023 were cleared to
    // zero, and bytes 1024 to 1103 still hold the old answer.
    EXPECT_EQ(rxBytes(*uart, 6, 1024), Bytes(1018, 0));
    EXPECT_EQ(rxBytes(*uart, 1024, 1104), Bytes(longAnswer.begin() + 1024, longAnswer.end()));
}

TEST_F(UartTransport, FlushKeepsWhatWasReceived) {
    auto uart = openUart();
    acm->send(sealed({0x09, 0x01}));
    usleep(20000);
    // The flush leaves the answer that is waiting on the port, so the next receive still finds it.
    uart->flushReceiveBuffer();
    EXPECT_TRUE(uart->receive(2, 500, true, true));
}

TEST_F(UartTransport, UnpluggedAdapterFailsEveryWriteUntilTheSixthThrows) {
    auto uart = openUart();
    EXPECT_FALSE(uart->deviceLost());
    acm->unplug();
    char frame[6] = {0x02, 0x01};
    // Five writes to the unplugged port each fail with a printed line and mark the device as lost.
    for (int i = 0; i < 5; ++i) {
        zelvik_test::StdoutCapture capture;
        EXPECT_FALSE(uart->transmit(frame, 2, true, 10, 6, true));
        EXPECT_EQ(capture.take(), writeFailedLine);
        EXPECT_TRUE(uart->deviceLost());
    }
    zelvik_test::StdoutCapture capture;
    try {
        // The sixth failed write throws, even though this call does not wait for an answer.
        uart->transmit(frame, 2, false, 10, 6, true);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
    }
    EXPECT_EQ(capture.take(), writeFailedLine);
}

TEST_F(UartTransport, RequestsBeyondTheReceiveBufferAreRefused) {
    auto uart = openUart();
    std::vector<char> buffer(2048, 0x01);
    const std::string refusedLine = "[UART] Frame or answer too long for the receive buffer!\n";
    zelvik_test::StdoutCapture capture;
    // 2045 bytes plus a four-byte seal would need 2049 bytes, one more than the 2048-byte buffer;
    // a negative length is refused too.
    EXPECT_FALSE(uart->receive(2045, 10, true, true));
    EXPECT_FALSE(uart->receive(-1, 10, true, true));
    EXPECT_FALSE(uart->transmit(buffer.data(), 2045, false, 10, 0, true));
    EXPECT_FALSE(uart->transmit(buffer.data(), -1, false, 10, 0, true));
    EXPECT_FALSE(uart->transmit(buffer.data(), 2, true, 10, 2045, true));
    EXPECT_EQ(capture.take(), refusedLine + refusedLine + refusedLine + refusedLine + refusedLine);
    // None of the refused frames reached the port, and none counted as a message.
    EXPECT_TRUE(acm->receive(1, 50).empty());
    EXPECT_EQ(uart->messages(), 0u);

    // The largest answer fills the buffer to its last byte.
    const Bytes largest = sealed(pattern(2044, 0x03));
    acm->send(largest);
    // 2044 bytes plus the four-byte seal make exactly 2048.
    EXPECT_TRUE(uart->receive(2044, 2000, true, true));
    EXPECT_EQ(uart->getBytesReceived(), 2044);
    EXPECT_EQ(rxBytes(*uart, 0, 2048), largest);
}

TEST_F(UartTransport, DebugDumpWidensBytesAsPlainCharDoes) {
    auto uart = openUart();
    char bytes[4] = {'O', 'K', 'X', static_cast<char>(0x80)};
    // Where char is signed the dump prints 0x80 as 0xff80, and where char is unsigned it prints
    // 0x80.
    const std::string high = std::is_signed<char>::value ? "0xff80 " : "0x80 ";
    zelvik_test::StdoutCapture capture;
    uart->displayDebugMsg(bytes, 4);
    uart->displayDebugMsg(bytes, -1);
    // The text line stops at the dumped length when no zero comes first.
    EXPECT_EQ(capture.take(),
              "Got 4bytes.\nOKX\x80\n0x4f 0x4b 0x58 " + high + "\n" + std::string(55, '#') + "\n");
}

}  // namespace
