/*
 * Tests SpiDevice against a fake spidev node that is fed from a StreamSlave queue, reading the
 * bytes on the wire back from fakespi's exchange log. transmit sends a frame with a 4-byte seal
 * appended. When asked to wait, it polls one byte at a time until a nonzero byte starts the
 * answer, then reads the rest in one exchange and checks its seal. transfer sends and receives in
 * a single exchange. The tests cover setup and its failures, the poll budget, seal errors, buffer
 * limits, low-level exchange errors, two threads sharing one device, and the debug dump.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fakeSpidev.h"
#include "sealedBytes.h"
#include "spiDevice.h"
#include "stdoutCapture.h"
#include "streamSlave.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::pattern;
using zelvik_test::Probed;
using zelvik_test::rxBytes;
using zelvik_test::sealed;

// Only the SpiTransport fixtures install a fake at this path.
const char* const nodePath = "/dev/spidev-test";

// Counters of the base, for telling counted from uncounted exchanges.
using ProbedSpi = Probed<SpiDevice>;

// One-byte exchanges after the frame went out: the polls for an answer.
int pollCount() {
    // Exchange 0 is the frame itself. Each later one-byte exchange is a poll, while the multi-byte
    // read of the rest of an answer is not counted. For example, a 6-byte send, 3 polls and a
    // 9-byte read give 3.
    int polls = 0;
    const auto log = fakespi::exchanges();
    for (size_t i = 1; i < log.size(); ++i) {
        polls += log[i].mosi.size() == 1 ? 1 : 0;
    }
    return polls;
}

class SpiTransport : public testing::Test {
protected:
    void SetUp() override {
        fakespi::install(nodePath, [this](const uint8_t* mosi, uint8_t* miso, size_t len) {
            slave.clock(mosi, miso, len);
        });
    }
    void TearDown() override { fakespi::uninstall(); }

    // Probed exposes the device's message and error counters. The node opens in the constructor,
    // so the fake must already be installed.
    std::unique_ptr<ProbedSpi> openSpi() { return std::make_unique<ProbedSpi>(nodePath); }

    // A frame of 2 bytes goes out with its seal; the answer begins at the
    // given poll (0: never).
    bool ask(SpiDevice& spi, int timeoutMs, int responseLen, const Bytes& answer, int answerAtPoll,
             bool faultVerbose) {
        // The send itself clocks back only zeros, so the answer can never arrive together with the
        // frame.
        slave.queueIdle(frameLen + 4);
        if (answerAtPoll > 0) {
            // Each idle byte answers one poll with zero. With answerAtPoll 3, polls 1 and 2 read
            // zero and poll 3 reads the answer's first byte.
            slave.queueIdle(static_cast<size_t>(answerAtPoll - 1));
            slave.queue(answer);
        }
        // The four spare bytes take the seal that transmit writes into the caller's buffer.
        char frame[frameLen + 4] = {0x02, 0x01};
        return spi.transmit(frame, frameLen, true, timeoutMs, responseLen, faultVerbose);
    }

    static constexpr int frameLen = 2;
    StreamSlave slave;
};

TEST_F(SpiTransport, SetsUpMode0EightBits20MHzAndClosesOnDestruction) {
    auto spi = openSpi();
    const auto settings = fakespi::settings();
    // Exactly three settings, in this order: mode 0, 8 bits per word, 20 MHz.
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[0].request, SPI_IOC_WR_MODE);
    EXPECT_EQ(settings[0].value, 0u);
    EXPECT_EQ(settings[1].request, SPI_IOC_WR_BITS_PER_WORD);
    EXPECT_EQ(settings[1].value, 8u);
    EXPECT_EQ(settings[2].request, SPI_IOC_WR_MAX_SPEED_HZ);
    EXPECT_EQ(settings[2].value, 20000000u);
    EXPECT_EQ(spi->getType(), zelvik::SPI);
    EXPECT_EQ(spi->getId(), 0u);
    EXPECT_EQ(spi->getDeviceName(), nodePath);

    char frame[5] = {0x09};
    // With no wait and no answer length, only the frame goes out. That gives one logged exchange,
    // whose transfer settings are read next.
    EXPECT_TRUE(spi->transmit(frame, 1, false, 0, 0, false));
    const auto exchange = fakespi::exchanges().at(0);
    EXPECT_EQ(exchange.speedHz, 20000000u);
    EXPECT_EQ(exchange.bitsPerWord, 8);
    EXPECT_EQ(exchange.delayUsecs, 0);
    EXPECT_EQ(exchange.csChange, 0);

    // Destroying the device closes the node exactly once.
    spi.reset();
    EXPECT_FALSE(fakespi::isOpen());
    EXPECT_EQ(fakespi::closeCount(), 1);
}

struct SetupFailure {
    unsigned long request;
    const char* text;
    // The number of setting requests made, counting the failing one. Nothing after the failure may
    // be attempted.
    size_t requestsMade;
};

class SpiSetupFailure : public SpiTransport, public testing::WithParamInterface<SetupFailure> {};

TEST_P(SpiSetupFailure, PrintsAndThrowsItsTextAndClosesTheNode) {
    // The fake refuses this request. The constructor then prints the text, throws it and closes
    // the node it had opened.
    fakespi::failSetting(GetParam().request);
    zelvik_test::StdoutCapture capture;
    try {
        ProbedSpi spi(nodePath);
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(text, GetParam().text);
    }
    EXPECT_EQ(capture.take(), std::string(GetParam().text) + "\n");
    EXPECT_EQ(fakespi::settings().size(), GetParam().requestsMade);
    EXPECT_FALSE(fakespi::isOpen());
    EXPECT_EQ(fakespi::closeCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    EachRequest, SpiSetupFailure,
    testing::Values(
        SetupFailure{SPI_IOC_WR_MODE, "[SPI] Could not write SPI mode...", 1},
        SetupFailure{SPI_IOC_WR_BITS_PER_WORD, "[SPI] Could not write SPI bits per word...", 2},
        SetupFailure{SPI_IOC_WR_MAX_SPEED_HZ, "[SPI] Could not write the SPI max speed...", 3}));

// This test has no fixture, so no fake serves the path and the open fails.
TEST(SpiOpen, MissingNodeIsReportedAndThrown) {
    const char* const expected =
        "[SPI] Could not open the SPI device... (is SPI bus available on your device?)";
    zelvik_test::StdoutCapture capture;
    try {
        SpiDevice spi("/nonexistent/spidev0.0");
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(text, expected);
    }
    EXPECT_EQ(capture.take(), std::string(expected) + "\n");
}

TEST_F(SpiTransport, TransmitSealsTheFrameOnTheWireAndInTheCallersBuffer) {
    auto spi = openSpi();
    const Bytes clockedIn = pattern(13, 0x40);
    slave.queue(clockedIn);
    // Nine frame bytes plus four spare bytes for the seal.
    char buffer[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Without a wait, the 100 ms and the 6 have no effect. One exchange carries the frame and its
    // seal, and the same seal is written into the caller's buffer.
    EXPECT_TRUE(spi->transmit(buffer, 9, false, 100, 6, true));

    const Bytes wire = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0xE7, 0xE6, 0x76, 0x03};
    ASSERT_EQ(fakespi::exchanges().size(), 1u);
    EXPECT_EQ(fakespi::exchanges()[0].mosi, wire);
    EXPECT_EQ(Bytes(buffer, buffer + 13), wire);
    // Not waiting leaves what came in during the send, and no answer length.
    EXPECT_EQ(rxBytes(*spi, 0, 13), clockedIn);
    EXPECT_EQ(spi->getBytesReceived(), 0);
    // The exchange counts as one message even though no answer was read.
    EXPECT_EQ(spi->messages(), 1u);
}

TEST_F(SpiTransport, PolledAnswerIsReadWholeAndItsSealStripped) {
    auto spi = openSpi();
    const Bytes answer = sealed({0x02, 0x01, 'r', 0x00, 0x04, 0x02});
    // The answer starts at poll 3: one 6-byte send, then three 1-byte polls (the third reads the
    // first answer byte), then one exchange for the other 9 bytes.
    EXPECT_TRUE(ask(*spi, 10, 6, answer, 3, true));
    // The received count covers only the 6 payload bytes, while the buffer still holds all 10
    // bytes including the seal.
    EXPECT_EQ(spi->getBytesReceived(), 6);
    EXPECT_EQ(rxBytes(*spi, 0, 10), answer);

    const auto log = fakespi::exchanges();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].mosi.size(), 6u);
    for (size_t poll = 1; poll <= 3; ++poll) {
        EXPECT_EQ(log[poll].mosi, Bytes{0});
    }
    // The rest of the answer in one exchange, clocking out zeros.
    EXPECT_EQ(log[4].mosi, Bytes(9, 0));
}

struct PollCase {
    const char* name;
    int timeoutMs;
    int responseLen;
    int answerAtPoll;
    int expectedPolls;
    bool answered;
};

class SpiPolling : public SpiTransport, public testing::WithParamInterface<PollCase> {};

// The budget is timeoutMs divided by 0.4 ms, so 2 ms gives 5 polls and 10 ms gives 25. A zero or
// negative timeout, or a zero answer length, fails without any poll.
TEST_P(SpiPolling, BudgetAllowsOnePollPer400us) {
    const PollCase& c = GetParam();
    auto spi = openSpi();
    // std::max keeps the pattern length from going negative.
    const Bytes answer = sealed(pattern(static_cast<size_t>(std::max(c.responseLen, 0)), 0x11));
    zelvik_test::StdoutCapture capture;
    EXPECT_EQ(ask(*spi, c.timeoutMs, c.responseLen, answer, c.answerAtPoll, true), c.answered);
    const std::string out = capture.take();
    // Every one-byte exchange after the send is counted, so the poll that found the answer counts
    // too.
    EXPECT_EQ(pollCount(), c.expectedPolls);
    if (c.answered) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(spi->getBytesReceived(), c.responseLen);
    } else {
        EXPECT_EQ(out, "[SPI] Did not receive response from SPI device\n");
        EXPECT_EQ(spi->getBytesReceived(), 0);
        // A missed answer counts as one error.
        EXPECT_EQ(spi->errors(), 1u);
    }
}

// answerOnePollTooLate puts the answer's first byte on poll 6 of a 5-poll budget.
INSTANTIATE_TEST_SUITE_P(Cases, SpiPolling,
                         testing::Values(PollCase{"twoMsNoAnswer", 2, 6, 0, 5, false},
                                         PollCase{"tenMsNoAnswer", 10, 6, 0, 25, false},
                                         PollCase{"answerOnLastPoll", 2, 6, 5, 5, true},
                                         PollCase{"answerOnePollTooLate", 2, 6, 6, 5, false},
                                         PollCase{"zeroTimeout", 0, 6, 1, 0, false},
                                         PollCase{"negativeTimeout", -1, 6, 1, 0, false},
                                         PollCase{"zeroResponseLen", 10, 0, 1, 0, false}),
                         [](const testing::TestParamInfo<PollCase>& info) {
                             return info.param.name;
                         });

TEST_F(SpiTransport, MissingAnswerIsQuietWithoutFaultVerbose) {
    auto spi = openSpi();
    zelvik_test::StdoutCapture capture;
    // With faultVerbose false a timeout fails silently, unlike the bad seal in the next test.
    EXPECT_FALSE(ask(*spi, 2, 6, {}, 0, false));
    EXPECT_EQ(capture.take(), "");
}

TEST_F(SpiTransport, BadSealIsReportedEvenWithoutFaultVerbose) {
    auto spi = openSpi();
    Bytes answer = sealed({0x02, 0x01, 'r', 0x00, 0x04, 0x02});
    // Flipping one payload bit makes the seal stop matching.
    answer[3] ^= 0x01;
    zelvik_test::StdoutCapture capture;
    EXPECT_FALSE(ask(*spi, 10, 6, answer, 1, false));
    EXPECT_EQ(capture.take(), "[SPI] ERROR CRC!\n");
    // A failed seal check clears the first receive byte and the received count. It still counts as
    // one message plus one error.
    EXPECT_EQ(*spi->getRxBuffer(0), 0);
    EXPECT_EQ(spi->getBytesReceived(), 0);
    EXPECT_EQ(spi->messages(), 1u);
    EXPECT_EQ(spi->errors(), 1u);
}

TEST_F(SpiTransport, AnswerBeginningWithZeroIsNotRecognised) {
    auto spi = openSpi();
    // The leading zero reads as "nothing yet", so the answer is taken from
    // its second byte and its seal no longer fits.
    zelvik_test::StdoutCapture capture;
    // The answer arrives at poll 1. Its zero first byte is read as an idle poll, poll 2 takes 0x01
    // as the start, and everything after is read one byte off.
    EXPECT_FALSE(ask(*spi, 10, 4, sealed({0x00, 0x01, 0x02, 0x03}), 1, true));
    EXPECT_EQ(capture.take(), "[SPI] ERROR CRC!\n");
    EXPECT_EQ(pollCount(), 2);
}

TEST_F(SpiTransport, TransferExchanges577BytesEachWayInOneGo) {
    auto spi = openSpi();
    const Bytes frame = pattern(577, 0x08);
    const Bytes answer = sealed(pattern(577, 0x80));
    slave.queue(answer);
    Bytes buffer = frame;
    // The 4 spare bytes are set to 0xCC. The check below then shows that transfer, unlike
    // transmit, writes no seal into the caller's buffer.
    buffer.resize(581, 0xCC);
    const Bytes before = buffer;

    // A 577-byte frame and a 577-byte answer need one 581-byte exchange: the sealed frame goes out
    // and the sealed answer comes in.
    EXPECT_TRUE(spi->transfer(reinterpret_cast<char*>(buffer.data()), 577, 577));
    const auto log = fakespi::exchanges();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].mosi, sealed(frame));
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(spi->getBytesReceived(), 577);
    EXPECT_EQ(rxBytes(*spi, 0, 581), answer);
    EXPECT_EQ(spi->messages(), 1u);
}

TEST_F(SpiTransport, TransferClocksZerosBehindAShorterFrame) {
    auto spi = openSpi();
    const Bytes answer = sealed(pattern(10, 0x21));
    slave.queue(answer);
    char frame[3] = {0x08, 0x01, 0x02};
    // The exchange is sized for the 10-byte answer and its seal, 14 bytes, so the sealed 7-byte
    // frame is followed by 7 zeros.
    EXPECT_TRUE(spi->transfer(frame, 3, 10));
    Bytes expected = sealed({0x08, 0x01, 0x02});
    expected.resize(14, 0);
    EXPECT_EQ(fakespi::exchanges().at(0).mosi, expected);
    EXPECT_EQ(spi->getBytesReceived(), 10);
}

TEST_F(SpiTransport, TransferWithBadSealFails) {
    auto spi = openSpi();
    // Fourteen bytes of a plain pattern carry no valid seal.
    slave.queue(pattern(14, 0x33));
    char frame[3] = {0x08, 0x01, 0x02};
    zelvik_test::StdoutCapture capture;
    EXPECT_FALSE(spi->transfer(frame, 3, 10));
    EXPECT_EQ(capture.take(), "[SPI] ERROR CRC!\n");
    EXPECT_EQ(*spi->getRxBuffer(0), 0);
    EXPECT_EQ(spi->getBytesReceived(), 0);
    EXPECT_EQ(spi->errors(), 1u);
}

struct LowLevelCase {
    const char* name;
    int failingExchange;
    // failingExchange counts from 1: the frame send is exchange 1 and its first poll is exchange
    // 2.
    std::function<bool(SpiDevice&)> run;
};

class SpiLowLevelError : public SpiTransport, public testing::WithParamInterface<LowLevelCase> {};

TEST_P(SpiLowLevelError, IsReportedThrownUncountedAndFreesTheLock) {
    auto spi = openSpi();
    // The fake fails that exchange with EIO. The printed line includes the return code and the
    // strerror text, while only the shorter text is thrown.
    fakespi::failExchange(GetParam().failingExchange, EIO);
    zelvik_test::StdoutCapture capture;
    try {
        GetParam().run(*spi);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[SPI] low level error!");
    }
    EXPECT_EQ(capture.take(), "[SPI] low level error! Returned (" + std::to_string(EIO) + ") " +
                                  strerror(EIO) + "\n");
    // A failed exchange is not counted as a message.
    EXPECT_EQ(spi->messages(), 0u);

    // A lock left held would hang here.
    const Bytes answer = sealed(pattern(6, 0x55));
    // The answer comes at poll 1, so this ask needs just one send, one poll and one read.
    EXPECT_TRUE(ask(*spi, 10, 6, answer, 1, true));
    EXPECT_EQ(spi->messages(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SpiLowLevelError,
    testing::Values(LowLevelCase{"send", 1,
                                 [](SpiDevice& spi) {
                                     char frame[6] = {0x02, 0x01};
                                     return spi.transmit(frame, 2, true, 10, 6, true);
                                 }},
                    LowLevelCase{"poll", 2,
                                 [](SpiDevice& spi) {
                                     char frame[6] = {0x02, 0x01};
                                     return spi.transmit(frame, 2, true, 10, 6, true);
                                 }},
                    LowLevelCase{"transfer", 1,
                                 [](SpiDevice& spi) {
                                     char frame[6] = {0x08, 0x01};
                                     return spi.transfer(frame, 2, 2);
                                 }}),
    [](const testing::TestParamInfo<LowLevelCase>& info) { return info.param.name; });

TEST_F(SpiTransport, RequestsBeyondTheBuffersAreRefusedWithoutAnExchange) {
    auto spi = openSpi();
    std::vector<char> buffer(2048, 0x01);
    // The accepted edge cases below mark the limits. A transmit frame may be up to 2044 bytes
    // (2048 with the seal). A transmit answer, a transfer frame and a transfer answer may each be
    // up to 1996 bytes (2000 with the seal). Negative lengths are refused as well.
    const std::vector<std::pair<const char*, std::function<bool()>>> refused = {
        {"frame over the receive buffer",
         [&] { return spi->transmit(buffer.data(), 2045, false, 0, 0, true); }},
        {"negative frame length",
         [&] { return spi->transmit(buffer.data(), -1, false, 0, 0, true); }},
        {"answer over the scratch buffer",
         [&] { return spi->transmit(buffer.data(), 2, true, 10, 1997, true); }},
        {"transfer frame too long", [&] { return spi->transfer(buffer.data(), 1997, 2); }},
        {"transfer answer too long", [&] { return spi->transfer(buffer.data(), 2, 1997); }},
        {"transfer negative answer", [&] { return spi->transfer(buffer.data(), 2, -5); }},
    };
    for (const auto& [name, call] : refused) {
        zelvik_test::StdoutCapture capture;
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(capture.take(), "[SPI] Frame or answer too long for the transfer buffers!\n")
            << name;
    }
    // No refused call reaches the node or counts a message.
    EXPECT_TRUE(fakespi::exchanges().empty());
    EXPECT_EQ(spi->messages(), 0u);

    // The largest requests that fit still go out.
    EXPECT_TRUE(spi->transmit(buffer.data(), 2044, false, 0, 0, true));
    slave.queue(sealed(pattern(1996, 0x01)));
    EXPECT_TRUE(spi->transfer(buffer.data(), 1996, 1996));
    const auto log = fakespi::exchanges();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].mosi.size(), 2048u);
    EXPECT_EQ(log[1].mosi.size(), 2000u);
}

TEST_F(SpiTransport, ReceiveAndFlushThroughTheBusInterfaceExchangeNothing) {
    auto spi = openSpi();
    zelvik::Bus& bus = *spi;
    slave.queue(sealed(pattern(6, 0x10)));
    // Through the Bus interface, receive returns false and flush puts nothing on the wire, even
    // with an answer queued.
    EXPECT_FALSE(bus.receive(6, 10, true, true));
    bus.flushReceiveBuffer();
    EXPECT_TRUE(fakespi::exchanges().empty());
}

TEST_F(SpiTransport, ConcurrentTransfersKeepTheirAnswersWhole) {
    auto spi = openSpi();
    const Bytes answer = sealed(pattern(10, 0x61));
    // Replaces the fixture's slave so that every exchange clocks out the whole sealed answer from
    // its start, whatever the other thread is doing.
    fakespi::install(nodePath, [&answer](const uint8_t*, uint8_t* miso, size_t len) {
        std::memcpy(miso, answer.data(), std::min(len, answer.size()));
    });
    auto worker = [&spi](int& ok) {
        for (int i = 0; i < 200; ++i) {
            char frame[3] = {0x08, 0x01, 0x02};
            ok += spi->transfer(frame, 3, 10) ? 1 : 0;
        }
    };
    int okA = 0;
    int okB = 0;
    std::thread a(worker, std::ref(okA));
    std::thread b(worker, std::ref(okB));
    a.join();
    b.join();
    // Every one of the 2 × 200 transfers must succeed.
    EXPECT_EQ(okA + okB, 400);
}

TEST_F(SpiTransport, DebugDumpWidensBytesAsPlainCharDoes) {
    auto spi = openSpi();
    char bytes[] = {'A', 'B', 0x00, static_cast<char>(0xE9)};
    // How 0xE9 prints depends on whether plain char is signed on the platform.
    const std::string high = std::is_signed<char>::value ? "0xffe9 " : "0xe9 ";
    const std::string ruler(55, '#');
    zelvik_test::StdoutCapture capture;
    // The dump prints the byte count, then the bytes as text up to the zero byte, then each byte
    // in hex. With the zero-length call added, the expected text below is all that both calls
    // print together.
    spi->displayDebugMsg(bytes, 4);
    spi->displayDebugMsg(bytes, 0);
    EXPECT_EQ(capture.take(), "Got 4bytes.\nAB\n0x41 0x42 0x0 " + high + "\n" + ruler + "\n");
}

}  // namespace
