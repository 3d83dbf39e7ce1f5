/*
 * Drives UsbDevice against FakeAcm nodes and fake udev and setserial logs: construction picks the
 * first recognised adapter whose serial hash is not in use, reports failures by printing and
 * throwing, sets the port raw and asks for low latency. Later tests pin down transmit and receive
 * timing, stale and late bytes, buffer limits, unplug handling, two threads on one device, and how
 * settings are restored on destruction. SetUp clears the logs and makes setserial succeed, so each
 * test starts from the same fake state.
 */
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "fakeUdev.h"
#include "ptyFixture.h"
#include "receiveOverlap.h"
#include "stdoutCapture.h"
#include "usbDevice.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::FakeAcm;

const std::string vendor = "ZELVIK";
const std::string product = "ZK_USB-TO-CAN";

class UsbDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        zelvik_test::clearFakeLogs();
        zelvik_test::setSetserialStatus(0);
    }

    std::unique_ptr<UsbDevice> open(std::vector<uint64_t> idsInUse = {}) {
        return std::make_unique<UsbDevice>(vendor, product, idsInUse);
    }

    // What construction printed and threw; empty texts where it did not.
    struct Outcome {
        std::string printed;
        std::string thrown;
    };
    // Only const char* is caught, so any other exception escapes and fails the test; if
    // construction succeeds, thrown stays empty and the device is destroyed at the end of the try
    // block.
    Outcome failedConstruction(std::vector<uint64_t> idsInUse = {}) {
        Outcome outcome;
        zelvik_test::StdoutCapture capture;
        try {
            UsbDevice device(vendor, product, idsInUse);
        } catch (const char* text) {
            outcome.thrown = text;
        }
        // Taken after the try block so text printed just before a throw is kept.
        outcome.printed = capture.take();
        return outcome;
    }

    // The answer is the first getBytesReceived bytes of the receive buffer.
    static Bytes answer(UsbDevice& device) {
        const char* rx = device.getRxBuffer(0);
        return Bytes(rx, rx + device.getBytesReceived());
    }

    // Checks that every byte from first up to Bus::rxClearedSize is zero, which is how zero
    // padding after a short answer is seen.
    static bool zeroFrom(UsbDevice& device, int first) {
        for (int i = first; i < zelvik::Bus::rxClearedSize; ++i)
            if (*device.getRxBuffer(i) != 0) return false;
        return true;
    }
};

// The message is printed with a newline and thrown without one, after one udevadm call for each of
// the ten nodes.
TEST_F(UsbDeviceTest, NoAdapterIsReportedAndThrown) {
    FakeAcm modem(0);  // a node without the adapter's identity
    const Outcome outcome = failedConstruction();
    EXPECT_EQ(outcome.printed, "[USB] No devices found!\n");
    EXPECT_EQ(outcome.thrown, "[USB] No devices found!");
    EXPECT_EQ(zelvik_test::udevadmCalls().size(), 10u);
}

TEST_F(UsbDeviceTest, SkipsAdaptersHeldByOthers) {
    FakeAcm first(0, "SN-A");
    FakeAcm second(1, "SN-B");
    auto a = open();
    EXPECT_EQ(a->getDeviceName(), "/dev/ttyACM0");
    EXPECT_EQ(a->getId(), hash("SN-A"));
    EXPECT_EQ(a->getType(), zelvik::USB);
    auto b = open({a->getId()});
    EXPECT_EQ(b->getDeviceName(), "/dev/ttyACM1");
    EXPECT_EQ(b->getId(), hash("SN-B"));

    // Once every adapter's id is in use, construction throws a different text and prints nothing,
    // unlike the no-adapter case.
    const Outcome outcome = failedConstruction({a->getId(), b->getId()});
    EXPECT_EQ(outcome.thrown, "[USB] Failed to create USB object");
    EXPECT_EQ(outcome.printed, "");
}

// Both records lack a serial, so both hash to 5381; the second adapter is refused even though its
// node is free.
TEST_F(UsbDeviceTest, AdaptersWithoutSerialShareOneId) {
    FakeAcm first(0);
    FakeAcm second(1);
    zelvik_test::writeUdevRecord(0, "E: ID_VENDOR=ZELVIK\nE: ID_MODEL=ZK_USB-TO-CAN\n");
    zelvik_test::writeUdevRecord(1, "E: ID_VENDOR=ZELVIK\nE: ID_MODEL=ZK_USB-TO-CAN\n");
    auto a = open();
    EXPECT_EQ(a->getId(), 5381u);
    const Outcome outcome = failedConstruction({a->getId()});
    EXPECT_EQ(outcome.thrown, "[USB] Failed to create USB object");
    EXPECT_EQ(outcome.printed, "");
}

// udev still matches the record, so the failure comes from opening the missing node.
TEST_F(UsbDeviceTest, VanishedNodeIsReportedAndThrown) {
    FakeAcm adapter(0, "SN");
    adapter.removeNode();  // udev still knows it, the node is gone
    const Outcome outcome = failedConstruction();
    EXPECT_EQ(outcome.printed, "[USB] Device not found! Try re-plugging the device!\n");
    EXPECT_EQ(outcome.thrown, "[USB] Device not found! Try re-plugging the device!");
}

TEST_F(UsbDeviceTest, AsksForLowLatencySilently) {
    FakeAcm adapter(0, "SN");
    zelvik_test::StdoutCapture capture;
    auto device = open();
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(zelvik_test::setserialCalls(), std::vector<std::string>{"/dev/ttyACM0 low_latency"});
}

// A failing setserial only prints a warning; the device still exchanges a frame normally
// afterwards.
TEST_F(UsbDeviceTest, FailingSetserialOnlyWarns) {
    FakeAcm adapter(0, "SN");
    zelvik_test::setSetserialStatus(1);
    zelvik_test::StdoutCapture capture;
    auto device = open();
    EXPECT_EQ(capture.take(),
              "Could not execute command 'setserial /dev/ttyACM0 low_latency'. Communication in "
              "low-speed mode.\n");

    char frame[] = {0x01, 0x02, 0x03};
    // The fake waits for a 3-byte frame and answers with two bytes; sent later yields the bytes it
    // took in.
    auto sent = adapter.answerNextFrame(3, {0x0A, 0x0B});
    EXPECT_TRUE(device->transmit(frame, 3, true, 2000, 2, true));
    EXPECT_EQ(sent.get(), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(answer(*device), (Bytes{0x0A, 0x0B}));
}

// The port starts at 9600 baud with hardware flow control, parity, two stop bits, input
// translation, XON and VMIN 1, so the check after opening can tell what was changed and what was
// kept.
TEST_F(UsbDeviceTest, PortIsMadeRawKeepingSpeedAndFlowControl) {
    FakeAcm adapter(0, "SN");
    termios before = adapter.settings();
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    before.c_iflag |= ICRNL | IXON;
    before.c_cc[VMIN] = 1;
    adapter.setSettings(before);

    auto device = open();
    const termios raw = adapter.settings();
    // Parity and two stop bits are cleared and 8 data bits set, while CRTSCTS and the 9600 speed
    // survive.
    EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL),
              tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_TRUE(raw.c_cflag & CRTSCTS);
    EXPECT_EQ(cfgetospeed(&raw), speed_t(B9600));
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                             IGNCR | ICRNL),
              0u);
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR), 0u);
    // VMIN and VTIME of 0 make each read return at once with whatever is waiting.
    EXPECT_EQ(raw.c_cc[VMIN], 0);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
}

// The fake answers only if it receives exactly the four frame bytes, and the 0x55 filler behind
// them must stay untouched, so transmit writes no byte past the given length.
TEST_F(UsbDeviceTest, FrameGoesOutUnsealedAndTheAnswerComesBack) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    std::thread drive([&] {
        if (adapter.receive(4, 2000) == Bytes{0x10, 0x00, 0x0D, 0x0A})
            adapter.send({0x10, 0x01, 0xFF});
    });
    char frame[8] = {0x10, 0x00, 0x0D, 0x0A, 0x55, 0x55, 0x55, 0x55};
    EXPECT_TRUE(device->transmit(frame, 4, true, 2000, 3, true));
    drive.join();
    EXPECT_EQ(answer(*device), (Bytes{0x10, 0x01, 0xFF}));
    EXPECT_EQ(std::string(frame + 4, 4), "\x55\x55\x55\x55");  // no seal written behind the frame
}

TEST_F(UsbDeviceTest, ShortAnswerWaitsTheWholeTimeoutAndIsZeroPadded) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    // Filling the buffer with 0xEE first makes the later zero padding visible.
    adapter.send(Bytes(40, 0xEE));
    ASSERT_TRUE(device->receive(40, 1000, true, true));

    adapter.send({0x01, 0x02, 0x03});
    const auto start = std::chrono::steady_clock::now();
    // A 3-byte answer to a 33-byte request still counts as success, but only after the whole 300
    // ms; 250 leaves room for timer slack.
    EXPECT_TRUE(device->receive(33, 300, true, true));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(answer(*device), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_TRUE(zeroFrom(*device, 3));
}

TEST_F(UsbDeviceTest, LongerAnswerLeavesTheRestForTheNextReceive) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    adapter.send({1, 2, 3, 4, 5, 6, 7});
    const auto start = std::chrono::steady_clock::now();
    // With these flags, receive returns as soon as four bytes are in, well before the 5 s timeout,
    // and the other three stay in the port.
    ASSERT_TRUE(device->receive(4, 5000, false, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(answer(*device), (Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(device->receive(3, 1000, false, false));
    EXPECT_EQ(answer(*device), (Bytes{5, 6, 7}));
}

TEST_F(UsbDeviceTest, NothingToWaitForIsAMissingAnswer) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    struct Case {
        int timeoutMs, responseLen;
    };
    // A zero or negative timeout, or a zero response length, with an answer awaited fails at once,
    // prints the message and records no bytes.
    for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{500, 0}}) {
        char frame[] = {0x07};
        zelvik_test::StdoutCapture capture;
        EXPECT_FALSE(device->transmit(frame, 1, true, c.timeoutMs, c.responseLen, true));
        EXPECT_EQ(capture.take(), "[USB] Did not receive response from USB Device.\n");
        EXPECT_EQ(device->getBytesReceived(), 0);
    }
    char frame[] = {0x07};
    zelvik_test::StdoutCapture capture;
    // The same failure with the last flag false prints nothing.
    EXPECT_FALSE(device->transmit(frame, 1, true, 0, 1, false));
    EXPECT_EQ(capture.take(), "");
    // Asking for five bytes and getting four shows that each of the four frames was written even
    // though none was answered.
    EXPECT_EQ(adapter.receive(5, 2000).size(), 4u);  // every frame went out

    // The pause lets the byte reach the device side; a receive with a zero timeout then fails
    // without consuming it.
    adapter.send({0x42});
    usleep(20000);
    EXPECT_FALSE(device->receive(1, 0, false, false));
    ASSERT_TRUE(device->receive(1, 1000, false, false));
    EXPECT_EQ(answer(*device), Bytes{0x42});  // the waiting byte was never read
}

// Bytes on the line before a request cannot be its answer: an interrupted
// run, or an answer that came after its exchange gave up, left them.
TEST_F(UsbDeviceTest, BytesWaitingBeforeARequestAreNotItsAnswer) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    // The stale bytes are sent and given time to arrive before the request, so transmit must drop
    // them before it sends.
    adapter.send({0xEE, 0xEE, 0xEE});
    usleep(20000);
    auto sent = adapter.answerNextFrame(1, {0x09, 0x01});
    char frame[] = {0x09};
    ASSERT_TRUE(device->transmit(frame, 1, true, 2000, 2, false));
    EXPECT_EQ(sent.get(), Bytes{0x09});
    EXPECT_EQ(answer(*device), (Bytes{0x09, 0x01}));
}

// Regression: an answer that came late, or twice, used to be taken as the
// answer of the next request, and every later exchange then read the answer
// of the one before it.
TEST_F(UsbDeviceTest, LateOrDoubledAnswerIsNeverTakenByTheNextRequest) {
    using Clock = std::chrono::steady_clock;
    // Each case scripts the fake: it waits for the first frame, sends answer at once, sends late
    // 250 ms later while the first exchange has given up after 200 ms, and answers the next frame
    // only if it is exactly 0x20.
    const struct {
        const char* name;
        Bytes answer;  // sent as soon as the first frame arrives
        Bytes late;    // then these, 250 ms later: 50 ms after the time-out
    } cases[] = {
        {"doubled answer", {0x10, 0x01, 0x10, 0x01}, {}},
        {"late answer", {}, {0x10, 0x01}},
        {"late rest of a short answer", {0x10}, {0x01}},
        {"late answer, twice", {}, {0x10, 0x01, 0x10, 0x01}},
    };
    for (const auto& c : cases) {
        FakeAcm adapter(0, "SN");
        auto device = open();
        Clock::time_point lateSent, nextCame;
        std::thread script([&] {
            adapter.receive(1, 5000);
            adapter.send(c.answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            adapter.send(c.late);
            // Both time points are written by the script thread and read only after join.
            lateSent = Clock::now();
            const Bytes next = adapter.receive(1, 5000);
            nextCame = Clock::now();
            if (next == Bytes{0x20}) adapter.send({0x20, 0x01});
        });
        char first[] = {0x10};
        // Whether this first exchange succeeds differs by case and is not checked.
        device->transmit(first, 1, true, 200, 2, false);
        char next[] = {0x20};
        const bool answered = device->transmit(next, 1, true, 2000, 2, false);
        script.join();
        EXPECT_TRUE(answered) << c.name;
        EXPECT_EQ(answer(*device), (Bytes{0x20, 0x01})) << c.name;
        // The next request must reach the fake only after the late bytes were sent, so transmit
        // waits for the line to go quiet before writing.
        EXPECT_GE(nextCame, lateSent) << c.name << ": the request went out before the line settled";
    }
}

TEST_F(UsbDeviceTest, RequestBeyondTheReceiveBufferIsRefused) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    Bytes waiting(3000);
    // Values run from 1 to 251 and are never zero, so a padded or shifted byte shows; the final
    // comparison needs rxBufferSize to be at most 3000.
    for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = uint8_t(i % 251 + 1);
    adapter.send(waiting);
    // A request one byte over the buffer is refused without consuming anything, so the next
    // receive still starts at the first byte.
    EXPECT_FALSE(device->receive(zelvik::Bus::rxBufferSize + 1, 1000, false, false));
    EXPECT_EQ(device->getBytesReceived(), 0);
    ASSERT_TRUE(device->receive(zelvik::Bus::rxBufferSize, 2000, false, false));
    EXPECT_EQ(answer(*device), Bytes(waiting.begin(), waiting.begin() + zelvik::Bus::rxBufferSize));
}

TEST_F(UsbDeviceTest, WritesAfterUnplugFailAndTheSixthThrows) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    EXPECT_FALSE(device->deviceLost());
    adapter.unplug();
    // Each failed write prints this line, naming EIO from tcgetattr.
    const std::string line = "[USB] Writing to USB Device failed. Device Unavailable! Error " +
                             std::to_string(EIO) + " from tcgetattr: " + std::strerror(EIO) + "\n";
    char frame[] = {0x01};
    for (int i = 1; i <= 5; ++i) {
        zelvik_test::StdoutCapture capture;
        EXPECT_FALSE(device->transmit(frame, 1, true, 100, 1, true)) << i;
        EXPECT_EQ(capture.take(), line) << i;
        EXPECT_TRUE(device->deviceLost());
    }
    // The sixth call awaits no answer, so the throw comes from the run of failed writes alone, and
    // the line is still printed first.
    zelvik_test::StdoutCapture capture;
    try {
        device->transmit(frame, 1, false, 0, 0, false);
        ADD_FAILURE() << "the sixth failure in a row did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
    }
    EXPECT_EQ(capture.take(), line);
}

// Unlike transmit, which drops stale bytes, flushReceiveBuffer leaves bytes already on the line to
// be received.
TEST_F(UsbDeviceTest, FlushKeepsBytesAlreadyReceived) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    adapter.send({9, 8, 7});
    device->flushReceiveBuffer();
    ASSERT_TRUE(device->receive(3, 1000, false, false));
    EXPECT_EQ(answer(*device), (Bytes{9, 8, 7}));
}

// A transmit that awaits no answer must get through while another thread's receive is waiting;
// answered is read only after join.
TEST_F(UsbDeviceTest, OneThreadSendsWhileAnotherReceives) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    bool answered = false;
    std::thread receiver([&] { answered = device->receive(2, 3000, false, false); });
    char frame[] = {0x30};
    EXPECT_TRUE(device->transmit(frame, 1, false, 0, 0, false));
    EXPECT_EQ(adapter.receive(1, 2000), Bytes{0x30});
    adapter.send({0x31, 0x32});
    receiver.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer(*device), (Bytes{0x31, 0x32}));
}

// The settle before a request reads the port, so it must not run while
// another thread's receive is reading it.
TEST_F(UsbDeviceTest, ARequestWaitingForItsAnswerWaitsForAReceiveInProgress) {
    FakeAcm adapter(0, "SN");
    auto device = open();
    // The request must not reach the fake before the 300 ms have passed; -1 means it never
    // arrived.
    const long arrivedMs =
        zelvik_test::msUntilARequestPassesAWaitingReceive(*device, adapter, 1, 300);
    EXPECT_GE(arrivedMs, 300) << "-1: never sent";
}

// Compares every flag word, the control characters and the output speed; port names the port in
// any failure message.
void expectSameSettings(const termios& actual, const termios& expected, const char* port) {
    EXPECT_EQ(actual.c_iflag, expected.c_iflag) << port;
    EXPECT_EQ(actual.c_oflag, expected.c_oflag) << port;
    EXPECT_EQ(actual.c_cflag, expected.c_cflag) << port;
    EXPECT_EQ(actual.c_lflag, expected.c_lflag) << port;
    EXPECT_EQ(0, std::memcmp(actual.c_cc, expected.c_cc, sizeof actual.c_cc)) << port;
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected)) << port;
}

TEST_F(UsbDeviceTest, EachPortGetsBackItsOwnSettingsWithoutHangUp) {
    FakeAcm first(0, "SN-A");
    FakeAcm second(1, "SN-B");
    termios before0 = first.settings();
    cfsetospeed(&before0, B9600);
    before0.c_cflag |= HUPCL;
    before0.c_cc[VMIN] = 3;
    first.setSettings(before0);
    termios before1 = second.settings();
    cfsetospeed(&before1, B115200);
    before1.c_cflag |= HUPCL | CSTOPB;
    before1.c_lflag &= ~ECHO;
    second.setSettings(before1);
    // Settings are read back so the expectation is what the pty accepted; HUPCL is then cleared in
    // the expectation because it is not restored, so closing does not hang up.
    before0 = first.settings();
    before1 = second.settings();
    before0.c_cflag &= ~HUPCL;
    before1.c_cflag &= ~HUPCL;

    auto a = open();
    auto b = open({a->getId()});
    // Destroying the older device while the newer one lives must restore only its own port,
    // showing that each device keeps its own saved settings.
    a.reset();  // the older transport goes first, while the newer one lives
    expectSameSettings(first.settings(), before0, "ttyACM0");
    b.reset();
    expectSameSettings(second.settings(), before1, "ttyACM1");
}

}  // namespace
