/*
 * Tests the exact frames the adapter object sends and how it judges the answers, through a
 * recording bus. The bus keeps each sent frame with its wait flag, timeout, expected answer length
 * and verbosity, and replays the scripted answers in order. The fixture runs the start-up script
 * and clears what it sent, so each test sees only its own frames. The tests cover reset, baudrate,
 * bus and generic CAN-FD frames, length limits, answer acceptance, copying into the caller's
 * buffer and the count of missing answers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "adapterFrames.h"
#include "recordingBus.h"
#include "skelda.h"
#include "stdoutCapture.h"

using zelvik_test::Bytes;
using zelvik_test::RecordingBus;

namespace {

// An adapter object through its start-up, with the start-up frames forgotten.
class AdapterFrames : public ::testing::Test {
protected:
    // The start-up answers are scripted before construction, since the constructor exchanges
    // frames with the bus at once.
    AdapterFrames() : bus(std::make_shared<RecordingBus>()) {
        zelvik_test::scriptStartUp(*bus);
        adapter = std::make_unique<zelvik::Skelda>(zelvik::BAUD_1M, false, bus);
        bus->sent.clear();
    }

    std::shared_ptr<RecordingBus> bus;
    std::unique_ptr<zelvik::Skelda> adapter;
};

TEST_F(AdapterFrames, ResetAsksForTwoBytesWithinAHundredMilliseconds) {
    bus->answer({9, 1});
    EXPECT_TRUE(adapter->reset());
    ASSERT_EQ(bus->sent.size(), 1u);
    const auto& frame = bus->sent[0];
    EXPECT_EQ(frame.bytes, (Bytes{9, 0}));
    EXPECT_TRUE(frame.waitForResponse);
    EXPECT_EQ(frame.timeoutMs, 100);
    EXPECT_EQ(frame.responseLen, 2);
    EXPECT_TRUE(frame.faultVerbose);
}

TEST_F(AdapterFrames, BaudrateFrameCarriesTheRateInMegabits) {
    bus->answer(zelvik_test::baudrateAnswer('r', 0, 4, 2));
    EXPECT_TRUE(adapter->configSkeldaBaudrate(zelvik::BAUD_5M, false));
    ASSERT_EQ(bus->sent.size(), 1u);
    // BAUD_5M goes out as the number 5 after the frame byte 2, and the answer awaited is six bytes
    // long.
    EXPECT_EQ(bus->sent[0].bytes, (Bytes{2, 5}));
    EXPECT_EQ(bus->sent[0].timeoutMs, 50);
    EXPECT_EQ(bus->sent[0].responseLen, 6);
}

TEST_F(AdapterFrames, BusFramePayloadFollowsTheFrameIdAndZerosFillTheRest) {
    // The length counts the frame id: length 3 sends the id and two payload bytes, and length 128
    // sends the id and 127 bytes. A null payload of length 5 sends the id and four zeros.
    char canId[] = {0x34, 0x12};
    bus->answer({3, 1});
    EXPECT_TRUE(adapter->sendBusFrame(zelvik::BUS_FRAME_ADD_DRIVE, 2, canId, 3, 2));
    std::vector<char> longest(127, 0x5A);
    bus->answer({6, 1});
    EXPECT_TRUE(adapter->sendBusFrame(zelvik::BUS_FRAME_BEGIN, 10, longest.data(), 128, 2));
    bus->answer({7, 1});
    EXPECT_TRUE(adapter->sendBusFrame(zelvik::BUS_FRAME_END, 100, nullptr, 5, 2));

    ASSERT_EQ(bus->sent.size(), 3u);
    EXPECT_EQ(bus->sent[0].bytes, (Bytes{3, 0x34, 0x12}));
    Bytes expectedLongest(128, 0x5A);
    expectedLongest[0] = 6;
    EXPECT_EQ(bus->sent[1].bytes, expectedLongest);
    EXPECT_EQ(bus->sent[2].bytes, (Bytes{7, 0, 0, 0, 0}));
}

TEST_F(AdapterFrames, BusFrameOfImpossibleLengthIsRefusedUnsent) {
    // Lengths 0 and 129 are refused, so a bus frame is 1 to 128 bytes long, id included.
    EXPECT_FALSE(adapter->sendBusFrame(zelvik::BUS_FRAME_RESET, 100, nullptr, 0, 2));
    EXPECT_FALSE(adapter->sendBusFrame(zelvik::BUS_FRAME_RESET, 100, nullptr, 129, 2));
    EXPECT_TRUE(bus->sent.empty());
}

struct BusAnswerCase {
    zelvik::BusFrameId_t frame;
    std::optional<Bytes> answer;
    bool accepted;
};

TEST_F(AdapterFrames, BusFrameAnswerAcceptance) {
    // By these cases, a first byte of 1 is accepted whatever follows it, and an echo of the
    // frame's own id needs a second byte of exactly 1. A wrong id, another status or no answer is
    // refused.
    const std::vector<BusAnswerCase> cases = {
        {zelvik::BUS_FRAME_ADD_DRIVE, Bytes{1, 0}, true},
        {zelvik::BUS_FRAME_BEGIN, Bytes{1, 0}, true},
        {zelvik::BUS_FRAME_END, Bytes{1, 0}, true},
        {zelvik::BUS_FRAME_RESET, Bytes{1, 0}, true},
        {zelvik::BUS_FRAME_PING, Bytes{1, 0x0A, 0x00}, true},
        {zelvik::BUS_FRAME_END, Bytes{7, 0}, false},
        {zelvik::BUS_FRAME_END, Bytes{7, 1}, true},
        {zelvik::BUS_FRAME_END, Bytes{6, 1}, false},
        {zelvik::BUS_FRAME_ADD_DRIVE, Bytes{3, 2}, false},
        {zelvik::BUS_FRAME_RESET, std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.answer) {
            bus->answer(*c.answer);
        } else {
            bus->noAnswer();
        }
        EXPECT_EQ(adapter->sendBusFrame(c.frame, 10, nullptr, 2, 2), c.accepted)
            << "frame " << int(c.frame) << " answer starting "
            << (c.answer ? int((*c.answer)[0]) : -1);
    }
}

TEST_F(AdapterFrames, GenericFrameWrapsThePayloadForTheDrive) {
    const char payload[] = {0x13, 0x00};
    char rx[64];
    bus->answer({4, 1});
    EXPECT_TRUE(adapter->sendGenericFDCanFrame(0x0A, 2, payload, rx, 100));
    ASSERT_EQ(bus->sent.size(), 1u);
    const auto& frame = bus->sent[0];
    // The layout is frame id 4, payload length, timeout byte (100 - 3 = 97), CAN id low byte then
    // high byte, then the payload. The answer length of 66 is two adapter bytes plus 64 data
    // bytes.
    EXPECT_EQ(frame.bytes, (Bytes{4, 2, 97, 0x0A, 0x00, 0x13, 0x00}));
    EXPECT_TRUE(frame.waitForResponse);
    EXPECT_EQ(frame.timeoutMs, 100);
    EXPECT_EQ(frame.responseLen, 66);
    EXPECT_FALSE(frame.faultVerbose);
}

TEST_F(AdapterFrames, GenericFrameCarriesTheIdLittleEndianAndAFullPayload) {
    std::vector<char> payload(64);
    for (int i = 0; i < 64; ++i) {
        payload[i] = static_cast<char>(i + 1);
    }
    char rx[64];
    bus->answer({4, 1});
    EXPECT_TRUE(adapter->sendGenericFDCanFrame(0x07D0, 64, payload.data(), rx, 10));
    ASSERT_EQ(bus->sent.size(), 1u);
    // 0x07D0 goes out low byte first as 0xD0, 0x07; the 7 is the timeout byte for 10 ms.
    Bytes expected = {4, 64, 7, 0xD0, 0x07};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(bus->sent[0].bytes, expected);
}

TEST_F(AdapterFrames, AdapterTimeoutByteIsTheLowByteOfTheWaitLessThree) {
    // The byte is the timeout less 3, cut to 8 bits, except that waits of 2 ms or less give 3. So
    // 500 gives 497, whose low byte is 241; 259 gives 256, which becomes 0; 0 and -5 give 3. The
    // bus timeout keeps the caller's value.
    const std::vector<std::pair<int, uint8_t>> cases = {
        {500, 241}, {2, 3}, {3, 0}, {10, 7}, {50, 47}, {100, 97}, {0, 3}, {-5, 3}, {259, 0},
    };
    char rx[64];
    for (const auto& [timeoutMs, expected] : cases) {
        bus->sent.clear();
        bus->answer({4, 1});
        adapter->sendGenericFDCanFrame(1, 0, nullptr, rx, timeoutMs);
        ASSERT_EQ(bus->sent.size(), 1u);
        EXPECT_EQ(bus->sent[0].bytes[2], expected) << "timeout " << timeoutMs;
        EXPECT_EQ(bus->sent[0].timeoutMs, timeoutMs);
    }
}

TEST_F(AdapterFrames, GenericFrameOfImpossibleLengthIsRefusedUnsent) {
    // Lengths 65 and -1 are refused, so a generic payload is 0 to 64 bytes.
    std::vector<char> payload(65, 1);
    char rx[64];
    EXPECT_FALSE(adapter->sendGenericFDCanFrame(1, 65, payload.data(), rx, 10));
    EXPECT_FALSE(adapter->sendGenericFDCanFrame(1, -1, payload.data(), rx, 10));
    EXPECT_TRUE(bus->sent.empty());
}

struct GenericAnswerCase {
    const char* what;
    std::optional<Bytes> answer;
    bool accepted;
    size_t copied;
};

// The bytes count up from 0x80, so each copied byte shows which position of the answer it came
// from.
Bytes genericAnswer(uint8_t id, uint8_t status, size_t length) {
    Bytes answer(length);
    for (size_t i = 0; i < length; ++i) {
        answer[i] = static_cast<uint8_t>(0x80 + i);
    }
    answer[0] = id;
    if (length > 1) {
        answer[1] = status;
    }
    return answer;
}

TEST_F(AdapterFrames, GenericAnswerAcceptanceAndCopy) {
    // An answer is accepted only with 2 to 66 bytes, echo 4 and status 1. Everything after those
    // two bytes is then copied, at most 64; a refused answer leaves the buffer untouched.
    const std::vector<GenericAnswerCase> cases = {
        {"66 bytes", genericAnswer(4, 1, 66), true, 64},
        {"2 bytes", genericAnswer(4, 1, 2), true, 0},
        {"10 bytes", genericAnswer(4, 1, 10), true, 8},
        {"67 bytes", genericAnswer(4, 1, 67), false, 0},
        {"1 byte", genericAnswer(4, 1, 1), false, 0},
        {"status 0", genericAnswer(4, 0, 66), false, 0},
        {"echo 5", genericAnswer(5, 1, 66), false, 0},
        {"no answer", std::nullopt, false, 0},
    };
    constexpr uint8_t untouched = 0xEE;
    for (const auto& c : cases) {
        if (c.answer) {
            bus->answer(*c.answer);
        } else {
            bus->noAnswer();
        }
        std::vector<char> rx(80, static_cast<char>(untouched));
        EXPECT_EQ(adapter->sendGenericFDCanFrame(0x0A, 0, nullptr, rx.data(), 10), c.accepted)
            << c.what;
        for (size_t i = 0; i < rx.size(); ++i) {
            // Copied byte i comes from answer position i + 2; bytes past the copied count must
            // keep the fill value.
            const uint8_t expected = i < c.copied ? (*c.answer)[i + 2] : untouched;
            ASSERT_EQ(static_cast<uint8_t>(rx[i]), expected) << c.what << " byte " << i;
        }
    }
}

// Random answers of every length: a drive answer is handed on only when the
// adapter's answer passes, and never beyond the 64 bytes of the caller's buffer.
TEST_F(AdapterFrames, RandomGenericAnswersStayWithinTheCallersBuffer) {
    // The fixed seed makes a failing round repeat.
    std::mt19937 random(20261215);
    for (int round = 0; round < 2000; ++round) {
        // Lengths from 0 to 89 reach below 2 and above 66. Forcing each of the first two bytes
        // half the time makes acceptable answers frequent.
        Bytes answer(random() % 90);
        for (auto& byte : answer) {
            byte = static_cast<uint8_t>(random());
        }
        if (!answer.empty() && random() % 2) {
            answer[0] = 4;
        }
        if (answer.size() > 1 && random() % 2) {
            answer[1] = 1;
        }
        const bool acceptable =
            answer.size() >= 2 && answer.size() <= 66 && answer[0] == 4 && answer[1] == 1;
        bus->answer(answer);
        // The buffer is exactly 64 bytes on the heap, so a write past it is an overflow that an
        // address sanitizer reports.
        auto rx = std::make_unique<char[]>(64);
        std::memset(rx.get(), 0, 64);
        ASSERT_EQ(adapter->sendGenericFDCanFrame(1, 0, nullptr, rx.get(), 10), acceptable);
        if (acceptable) {
            ASSERT_EQ(std::memcmp(rx.get(), answer.data() + 2, answer.size() - 2), 0);
        }
    }
}

TEST_F(AdapterFrames, RequestedRateStandsEvenWhenTheAdapterDidNotAnswer) {
    // The requested rate is kept though the exchange failed; the capture swallows the failure
    // message.
    bus->noAnswer();
    zelvik_test::StdoutCapture quiet;
    EXPECT_FALSE(adapter->configSkeldaBaudrate(zelvik::BAUD_8M, false));
    EXPECT_EQ(adapter->getCurrentBaudrate(), zelvik::BAUD_8M);
}

TEST_F(AdapterFrames, ConfigWithoutVersionCheckAcceptsAnyVersion) {
    // With the version check off, even tag 'a' with all-zero numbers is accepted.
    bus->answer(zelvik_test::baudrateAnswer('a', 0, 0, 0));
    EXPECT_TRUE(adapter->configSkeldaBaudrate(zelvik::BAUD_2M, false));
    EXPECT_EQ(adapter->getCurrentBaudrate(), zelvik::BAUD_2M);
}

TEST_F(AdapterFrames, FreshObjectIsInConfigModeAndReportsItsBusId) {
    // A fresh object is not in update mode and keeps the rate it was built with.
    EXPECT_FALSE(adapter->inUpdateMode());
    EXPECT_EQ(adapter->getDeviceId(), 0x1505u);
    EXPECT_EQ(adapter->getCurrentBaudrate(), zelvik::BAUD_1M);
}

TEST_F(AdapterFrames, SixthMissingAnswerInARowLeavesTheExchangeAsThrownText) {
    // Five missing answers in a row only return false; the sixth throws a C string instead.
    for (int i = 0; i < 5; ++i) {
        bus->noAnswer();
        char rx[64];
        EXPECT_FALSE(adapter->sendGenericFDCanFrame(1, 0, nullptr, rx, 10));
    }
    bus->noAnswer();
    char rx[64];
    EXPECT_THROW(adapter->sendGenericFDCanFrame(1, 0, nullptr, rx, 10), const char*);
}

}  // namespace
