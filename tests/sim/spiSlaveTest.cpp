/*
 * Checks the SPI slave model by clocking bytes through it as a master would: a sealed frame goes
 * out, then single-byte polls continue until a non-zero byte marks the start of the answer, and
 * the rest is read in one period. Further tests cover the answer delay, silence after a bad seal,
 * update frames answered in the same period they are sent, and zero fill after a frame.
 */
#include <gtest/gtest.h>

#include "referenceCrc.h"
#include "sim/spiSlave.h"
#include "simTestSupport.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::sealed;

Bytes clock(sim::SpiSlave& slave, const Bytes& mosi) {
    // MISO starts as 0xEE, so any byte the slave leaves unwritten shows up in the comparison.
    Bytes miso(mosi.size(), 0xEE);
    slave.clock(mosi.data(), miso.data(), mosi.size());
    return miso;
}

// What the SPI master does for one frame: send it, poll byte by byte until a
// non-zero byte comes, then read the rest in one period.
Bytes polledExchange(sim::SpiSlave& slave, const Bytes& frame, size_t answerLen, int maxPolls,
                     int* pollsTaken = nullptr) {
    // While the frame and its 4 seal bytes are clocked in, the slave sends only zeros.
    EXPECT_EQ(clock(slave, sealed(frame)), Bytes(frame.size() + 4, 0));
    for (int poll = 1; poll <= maxPolls; ++poll) {
        const Bytes first = clock(slave, {0});
        if (first[0] != 0) {
            if (pollsTaken) {
                *pollsTaken = poll;
            }
            Bytes answer = first;
            // The sealed answer is answerLen plus 4 bytes, and the first poll already took one of
            // them, so answerLen + 3 remain.
            const Bytes rest = clock(slave, Bytes(answerLen + 3, 0));
            answer.insert(answer.end(), rest.begin(), rest.end());
            return answer;
        }
    }
    return {};
}

TEST(SimSpiSlave, PolledAnswerIsSealed) {
    sim::Adapter adapter;
    sim::SpiSlave slave(adapter);
    EXPECT_EQ(polledExchange(slave, {2, 8}, 6, 5), sealed({2, 1, 'r', 0, 4, 2}));
    EXPECT_EQ(clock(slave, {0, 0}), (Bytes{0, 0}));  // nothing after the answer
}

TEST(SimSpiSlave, ZeroBytesUntilTheAnswerIsReady) {
    sim::Adapter adapter;
    sim::SpiSlave slave(adapter);
    slave.setPollsBeforeAnswer(3);
    int polls = 0;
    EXPECT_EQ(polledExchange(slave, {9, 0}, 2, 10, &polls), sealed({9, 1}));
    // After three zero polls, the answer begins on the fourth.
    EXPECT_EQ(polls, 4);
}

TEST(SimSpiSlave, BadSealGetsNoAnswer) {
    sim::Adapter adapter;
    sim::SpiSlave slave(adapter);
    Bytes frame = sealed({9, 0});
    // Byte 4 of the 6-byte sealed frame lies in the seal. The frame must be dropped before the
    // adapter counts it.
    frame[4] ^= 0xFF;
    clock(slave, frame);
    EXPECT_EQ(clock(slave, {0}), Bytes{0});
    EXPECT_EQ(adapter.framesReceived(9), 0u);
}

TEST(SimSpiSlave, UpdateFrameIsAnsweredInTheSamePeriod) {
    sim::Adapter adapter;
    adapter.addDrive(10).setRegister(0x805, {0x22, 0x11});
    sim::SpiSlave slave(adapter);
    // The two earlier exchanges prepare drive 10 before the update frame is sent.
    polledExchange(slave, {3, 10, 0}, 2, 5);
    polledExchange(slave, {6, 0}, 2, 5);
    Bytes frame(37, 0);
    frame[0] = 8;
    frame[1] = 10;
    frame[3] = 2;
    frame[4] = 0x05;
    // The answer comes back in this same clock period: the register's two bytes appear at offsets
    // 5 and 6 of a sealed 37-byte frame.
    const Bytes miso = clock(slave, sealed(frame));
    Bytes expected(37, 0);
    expected[0] = 8;
    expected[1] = 10;
    expected[3] = 24;
    expected[4] = 0xA0;
    expected[5] = 0x22;
    expected[6] = 0x11;
    EXPECT_EQ(miso, sealed(expected));
}

TEST(SimSpiSlave, TrailingZeroFillBehindAFrameIsIgnored) {
    sim::Adapter adapter;
    sim::SpiSlave slave(adapter);
    Bytes padded = sealed({7, 0});
    // Six zero bytes after the sealed frame must not keep it from being recognised as one frame.
    padded.resize(12, 0);
    clock(slave, padded);
    EXPECT_EQ(adapter.framesReceived(7), 1u);
}

}  // namespace
