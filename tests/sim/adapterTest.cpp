/*
 * Tests the simulated adapter, which takes host frames through handleFrame or exchange, routes
 * each by its first byte to an adapter command or to a simulated drive, and returns an optional
 * answer. Adapter state carries from frame to frame: the current rate, registered ids, update mode
 * and each drive's application or bootloader state. So each test builds its setup in order
 * (addDrive, rate frames, drive faults, answer faults) before it checks answers, drive counters
 * and the frame log. Answer faults count the answers they may hit, optionally only those to one
 * frame id, and change bytes, delay or copies.
 */
#include <gtest/gtest.h>

#include "adapterFrames.h"
#include "referenceCrc.h"
#include "sim/adapter.h"
#include "simTestSupport.h"

namespace {

using simtest::padded;
using zelvik_test::Bytes;
using zelvik_test::genericFrame;
using zelvik_test::referenceCrc;
using zelvik_test::sealed;

// send() returns just the first two payload bytes of a generic answer, so a bootloader success
// compares equal to this directly.
const Bytes OK = {'O', 'K'};

// One adapter takes the whole table in order, so state carries from case to case. A rate answer
// holds the frame byte, a status byte (1 accepted, 0 refused) and the version word lowest byte
// first.
TEST(SimAdapter, AdapterFramesAnswerAsTheHostExpects) {
    sim::Adapter adapter;
    struct Case {
        Bytes frame;
        std::optional<Bytes> answer;
    };
    const std::vector<Case> cases = {
        {{2, 5}, Bytes{2, 1, 'r', 0, 4, 2}},  // version 2.4.0 'r', tag byte first
        {{2, 3}, Bytes{2, 0, 'r', 0, 4, 2}},  // no such rate
        {{3, 0x0A, 0x00}, Bytes{3, 1}},
        {{6, 0}, Bytes{6, 1}},
        {{7, 0}, Bytes{7, 1}},
        {{9, 0}, Bytes{9, 1}},
        {{5, 0}, std::nullopt},
        {{0}, std::nullopt},
        {{}, std::nullopt},
        {{8}, std::nullopt},  // not in update mode
    };
    // The hex dump of the frame names the failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(adapter.handleFrame(c.frame), c.answer) << sim::FrameLog::hex(c.frame);
    }
}

TEST(SimAdapter, RateFrameSwitchesRateAndResetRestoresPowerUpRate) {
    sim::Adapter adapter;
    EXPECT_EQ(adapter.rate(), 1);
    // Rate 8 is accepted and kept.
    adapter.handleFrame({2, 8});
    EXPECT_EQ(adapter.rate(), 8);
    // Rate 7 is not accepted, so the adapter stays at 8.
    adapter.handleFrame({2, 7});
    EXPECT_EQ(adapter.rate(), 8);
    adapter.handleFrame({3, 10, 0});
    // The reset frame brings back power-up rate 1 and also clears the id registered by the frame 3
    // just before it.
    adapter.handleFrame({9, 0});
    EXPECT_EQ(adapter.rate(), 1);
    EXPECT_TRUE(adapter.registeredIds().empty());
}

// A ping lists only drives whose rate matches the adapter's rate, so drive 7 at rate 1 is left out
// once the adapter is at 2.
TEST(SimAdapter, PingListsDrivesAnsweringAtTheCurrentRate) {
    sim::Adapter adapter;
    adapter.addDrive(100, 2);
    adapter.addDrive(0x0234, 2);
    adapter.addDrive(7, 1);
    adapter.handleFrame({2, 2});
    // Each id is two bytes, low first (0x0234 gives 0x34, 0x02), and a zero ends the list; the
    // answer is padded to 33 bytes, the tag plus 16 two-byte ids.
    EXPECT_EQ(adapter.handleFrame({1, 0}), padded({1, 100, 0, 0x34, 0x02}, 33));
    adapter.handleFrame({2, 5});
    // At rate 5 no drive answers, leaving the tag alone, padded.
    EXPECT_EQ(adapter.handleFrame({1, 0}), padded({1}, 33));
}

// Ids 10 to 26 are 17 drives, but the answer holds only the first 16: 1 + 16 * 2 = 33 bytes fills
// the answer, so no zero ends the list.
TEST(SimAdapter, PingOfSixteenDrivesHasNoTerminatingZero) {
    sim::Adapter adapter;
    Bytes expected = {1};
    for (uint16_t id = 10; id < 27; ++id) {
        adapter.addDrive(id);
        if (id < 26) {
            expected.push_back(static_cast<uint8_t>(id));
            expected.push_back(0);
        }
    }
    EXPECT_EQ(adapter.handleFrame({1, 0}), expected);
}

TEST(SimAdapter, TwoDrivesSharingAnIdShowAnIdAbove2000) {
    sim::Adapter adapter;
    adapter.addDrive(10);
    adapter.addDrive(20);
    adapter.addDrive(10);
    const auto answer = adapter.handleFrame({1, 0});
    ASSERT_TRUE(answer);
    // Ids are read back low byte first.
    const uint16_t first = (*answer)[1] | (*answer)[2] << 8;
    const uint16_t second = (*answer)[3] | (*answer)[4] << 8;
    EXPECT_GT(first, 2000);
    EXPECT_EQ(second, 20);
    EXPECT_EQ((*answer)[5], 0);
}

// The read request reserves zero bytes after each register id for its value, so the answer keeps
// every id at its request offset: 0x805 gets its two bytes 34 12 and 0x802 its four-byte version
// word. The answer is 4, status 1, then the payload padded to 66 bytes.
TEST(SimAdapter, GenericFrameCarriesRegisterReadAnsweredAtRequestPositions) {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(0x0A);
    drive.setRegister(0x805, {0x34, 0x12});
    // Read 0x805 and 0x802: the layout the host builds.
    const Bytes read = {0x41, 0x00, 0x05, 0x08, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00};
    const Bytes expected =
        padded({4, 1, 0x41, 0x00, 0x05, 0x08, 0x34, 0x12, 0x02, 0x08, 'r', 0, 4, 2}, 66);
    // The third argument of genericFrame sets the frame's timeout byte.
    EXPECT_EQ(adapter.handleFrame(genericFrame(0x0A, read, 7)), expected);
}

TEST(SimAdapter, GenericFrameRegisterWriteIsStored) {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(0x0A);
    // 1.5 into the current limit, then an unknown id (two bytes only) and 0x010 (24 bytes).
    EXPECT_TRUE(adapter.handleFrame(
        genericFrame(0x0A, {0x40, 0x00, 0x16, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x86, 0x00})));
    // The write payload is 0x40 0x00, then id 0x016 low first, then its four value bytes.
    EXPECT_EQ(drive.registerValue(0x016), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
    Bytes read = {0x41, 0x00, 0x86, 0x00, 0x16, 0x00, 0, 0, 0, 0};
    // In the answer, the unknown id 0x086 keeps its place but gets no value bytes, so 0x016
    // follows it directly.
    EXPECT_EQ(adapter.handleFrame(genericFrame(0x0A, read)),
              padded({4, 1, 0x41, 0x00, 0x86, 0x00, 0x16, 0x00, 0x00, 0x00, 0xC0, 0x3F}, 66));
    // One write frame and one read frame count once each, whatever number of registers they carry.
    EXPECT_EQ(drive.counts().registerWrites, 1u);
    EXPECT_EQ(drive.counts().registerReads, 1u);
}

// Each refused case gets no answer at all rather than an error answer.
TEST(SimAdapter, GenericFrameWithoutAnswerOrMalformed) {
    sim::Adapter adapter;
    adapter.addDrive(0x0A, 2);
    const Bytes read = {0x41, 0x00, 0x05, 0x08, 0x00, 0x00};
    EXPECT_FALSE(adapter.handleFrame(genericFrame(0x0B, read)));  // no such drive
    // The drive was added at rate 2 while the adapter is still at its power-up rate 1.
    EXPECT_FALSE(adapter.handleFrame(genericFrame(0x0A, read)));  // drive at 2M, adapter at 1M
    adapter.handleFrame({2, 2});
    EXPECT_TRUE(adapter.handleFrame(genericFrame(0x0A, read)));
    Bytes tooShort = genericFrame(0x0A, read);
    tooShort.pop_back();
    // One byte short of what the frame's header announces.
    EXPECT_FALSE(adapter.handleFrame(tooShort));
    // A 65-byte payload is one more than the 64 that fit into an answer of 66 bytes.
    Bytes tooLong = genericFrame(0x0A, Bytes(65, 0x41));
    EXPECT_FALSE(adapter.handleFrame(tooLong));
    // Not a frame the drive knows.
    EXPECT_FALSE(adapter.handleFrame(genericFrame(0x0A, {0x55, 0x00})));
}

// Written values reach the drive's id and rate only when the frame also writes the apply register.
TEST(SimAdapter, CanConfigurationTakesEffectAfterTheApplyRegister) {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(5);
    // New id 20 and 2 Mbit/s, without the apply register.
    const Bytes idAndRate = {0x40, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00,
                             0x00, 0x02, 0x00, 0x80, 0x84, 0x1E, 0x00};
    // Register 0x002 takes 80 84 1E 00, read low first as 2000000.
    ASSERT_TRUE(adapter.handleFrame(genericFrame(5, idAndRate)));
    EXPECT_EQ(drive.canId(), 5);
    // The whole 24-byte configuration frame; its answer still comes from id 5 at 1M.
    const Bytes config = {0x40, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x80, 0x84,
                          0x1E, 0x00, 0x03, 0x00, 0x64, 0x00, 0x04, 0x00, 0x01, 0x8D, 0x00, 0x01};
    // This frame adds 0x003, 0x004 and a write of 1 to 0x08D.
    ASSERT_TRUE(adapter.handleFrame(genericFrame(5, config)));
    EXPECT_EQ(drive.canId(), 20);
    EXPECT_EQ(drive.rate(), 2);
    EXPECT_EQ(drive.registerValue(0x003), (Bytes{0x64, 0x00}));
    // 0x08D reads back zero after the write of 1, as the one-shot registers in the next test do.
    EXPECT_EQ(drive.registerValue(0x08D), (Bytes{0}));
    // The drive now answers a ping only at its new rate 2.
    adapter.handleFrame({2, 2});
    EXPECT_EQ(adapter.handleFrame({1, 0}), padded({1, 20, 0}, 33));
}

// Writes of 1 to 0x08B are counted and writes of 0 are not, so three writes give a count of 2. A
// read of the register always gives a single zero byte.
TEST(SimAdapter, OneShotRegistersCountAndReadBackZero) {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(5);
    adapter.handleFrame(genericFrame(5, {0x40, 0x00, 0x8B, 0x00, 0x01}));
    adapter.handleFrame(genericFrame(5, {0x40, 0x00, 0x8B, 0x00, 0x01}));
    adapter.handleFrame(genericFrame(5, {0x40, 0x00, 0x8B, 0x00, 0x00}));
    EXPECT_EQ(drive.oneShotCount(0x08B), 2u);
    EXPECT_EQ(adapter.handleFrame(genericFrame(5, {0x41, 0x00, 0x8B, 0x00, 0x00})),
              padded({4, 1, 0x41, 0x00, 0x8B, 0x00, 0x00}, 66));
}

// Frame 8 carries one 36-byte command block per drive, and the answer holds one 36-byte reply
// block at the same place. A block for a drive that does not exist comes back all zero.
TEST(SimAdapter, UpdateFrameAnswersOneReplyBlockPerCommandBlock) {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(0x0A);
    drive.setRegister(0x805, {0x01, 0x80});
    drive.setRegisterFloat(0x063, 1.5f);  // 00 00 C0 3F
    drive.setRegisterFloat(0x807, 7.0f);
    drive.setRegisterFloat(0x023, -2.0f);  // 00 00 00 C0
    // Frame 6 puts the adapter into update mode; outside it, frame 8 goes unanswered, as the first
    // test shows.
    adapter.handleFrame({6, 0});
    Bytes frame(1 + 2 * 36, 0);
    frame[0] = 8;
    frame[1] = 0x0A;  // drive 10, idle block
    frame[3] = 2;
    frame[4] = 0x05;
    frame[37] = 0x0B;  // no drive 11
    frame[39] = 2;
    frame[40] = 0x05;
    Bytes expected(1 + 2 * 36, 0);
    expected[0] = 8;
    // Drive 10's reply block starts with its id, then carries 0x805's bytes 01 80 and 1.5f from
    // 0x063.
    const Bytes block = {0x0A, 0x00, 24, 0xA0, 0x01, 0x80, 7, 0x00, 0x00, 0xC0, 0x3F};
    std::copy(block.begin(), block.end(), expected.begin() + 1);
    const Bytes last = {0x00, 0x00, 0x00, 0xC0};
    // -2.0f from 0x023 lands at frame offset 24, that is 23 bytes into the block.
    std::copy(last.begin(), last.end(), expected.begin() + 1 + 3 + 20);
    EXPECT_EQ(adapter.handleFrame(frame), expected);
    // The drive keeps the 36 bytes addressed to it, without the frame byte.
    EXPECT_EQ(drive.lastCommandBlock(), Bytes(frame.begin() + 1, frame.begin() + 37));
    EXPECT_EQ(adapter.handleFrame({8, 1, 2}), std::nullopt);  // not whole blocks
    // A frame 8 with no blocks is answered with the frame byte alone.
    EXPECT_EQ(adapter.handleFrame({8}), Bytes{8});
}

// The whole bootloader sequence on a drive that starts in its application.
class Bootloader : public ::testing::Test {
protected:
    // The id is followed by the 32-bit value, low byte first: command(0xA1, 0x08005000) gives A1
    // 00 50 00 08.
    static Bytes command(uint8_t id, uint32_t value) {
        return {id, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    }
    // Every command goes to drive 10. Timeout byte 241 is the default, and the restart and probe
    // pass their own. The generic answer header is checked here so that callers compare only the
    // two reply bytes, such as "OK" or "ER".
    std::optional<Bytes> send(const Bytes& payload, uint8_t timeoutByte = 241) {
        auto a = adapter.handleFrame(genericFrame(10, payload, timeoutByte));
        if (!a) {
            return std::nullopt;
        }
        EXPECT_EQ(a->size(), 66u);
        EXPECT_EQ((*a)[0], 4);
        EXPECT_EQ((*a)[1], 1);
        return Bytes(a->begin() + 2, a->begin() + 4);
    }
    // A 2048-byte page goes out as 32 chunks of 64 bytes. A failing ASSERT here ends only sendPage
    // and not the test, and the streamed chunk number shows which chunk failed.
    void sendPage(const Bytes& page) {
        for (size_t chunk = 0; chunk < 32; ++chunk) {
            ASSERT_EQ(send(Bytes(page.begin() + 64 * chunk, page.begin() + 64 * (chunk + 1))), OK)
                << chunk;
        }
    }
    // The application runs at 5 Mbit/s, the bootloader at 1.
    std::optional<Bytes> restart() {
        // The restart is sent at the application's rate, and its answer comes back before the
        // adapter moves to the bootloader's rate.
        adapter.handleFrame({2, 5});
        auto a = send({0x13, 0x00}, 97);
        adapter.handleFrame({2, 1});
        return a;
    }
    // Restart, then probe with the flash address, then open page programming: the drive refuses
    // these steps in any other order.
    void enterAndOpen() {
        ASSERT_EQ(restart(), OK);
        ASSERT_EQ(send(command(0xA1, 0x08005000), 47), OK);
        ASSERT_EQ(send(command(0xA2, 0)), OK);
    }

    // The adapter is declared first, so it is constructed before drive binds to the drive that
    // addDrive creates inside it.
    sim::Adapter adapter;
    // The drive is at rate 5, the application's rate, while the adapter starts at 1.
    sim::Drive& drive = adapter.addDrive(10, 5);
};

TEST_F(Bootloader, ProgramsPagesWithHandComputedCrcAndBoots) {
    adapter.handleFrame({2, 5});
    ASSERT_EQ(send({0x13, 0x00}, 97), OK);
    EXPECT_TRUE(drive.inBootloader());
    // The bootloader answers only at 1 Mbit/s.
    EXPECT_FALSE(send(command(0xA1, 0x08005000), 47));
    adapter.handleFrame({2, 1});
    ASSERT_EQ(send(command(0xA1, 0x08005000), 47), OK);
    ASSERT_EQ(send(command(0xA2, 0)), OK);
    // Page 0 gets the byte pattern i * 7 + 3, which wraps modulo 256.
    Bytes page0(2048), page1(2048, 0);
    for (size_t i = 0; i < page0.size(); ++i) {
        page0[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    page1[0] = 0xEE;  // a last page with one image byte
    sendPage(page0);
    ASSERT_EQ(send(command(0xA4, referenceCrc(page0))), OK);
    sendPage(page1);
    ASSERT_EQ(send(command(0xA4, referenceCrc(page1))), OK);
    ASSERT_EQ(send(command(0xA3, 0)), OK);
    EXPECT_FALSE(drive.inBootloader());
    Bytes image = page0;
    image.insert(image.end(), page1.begin(), page1.end());
    // The image keeps the whole last page, zeros included, so it is 4096 bytes.
    EXPECT_EQ(drive.programmedImage(), image);
    ASSERT_EQ(drive.pageResults().size(), 2u);
    EXPECT_TRUE(drive.pageResults()[1].accepted);
    EXPECT_EQ(drive.pageResults()[1].computedCrc, referenceCrc(page1));
    // Two pages of 32 chunks make 64 chunks, written by 2 page writes and ended by one boot.
    EXPECT_EQ(drive.counts().chunks, 64u);
    EXPECT_EQ(drive.counts().writes, 2u);
    EXPECT_EQ(drive.counts().boots, 1u);
    // Back in the application at its own rate.
    EXPECT_FALSE(send({0x41, 0x00, 0x05, 0x08, 0x00, 0x00}));
    adapter.handleFrame({2, 5});
    EXPECT_TRUE(send({0x41, 0x00, 0x05, 0x08, 0x00, 0x00}));
}

TEST_F(Bootloader, WrongCrcIsRefusedAndThePageMustBeSentAgain) {
    enterAndOpen();
    const Bytes page(2048, 0x5A);
    sendPage(page);
    // Flipping the lowest bit makes the CRC wrong by one bit.
    const auto refused = send(command(0xA4, referenceCrc(page) ^ 1));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused, OK);
    EXPECT_TRUE(drive.programmedImage().empty());
    ASSERT_EQ(drive.pageResults().size(), 1u);
    EXPECT_FALSE(drive.pageResults()[0].accepted);
    // A write without a full page is refused too.
    EXPECT_NE(send(command(0xA4, referenceCrc(page))), OK);
    sendPage(page);
    EXPECT_EQ(send(command(0xA4, referenceCrc(page))), OK);
    EXPECT_EQ(drive.programmedImage(), page);
}

// Each step is refused on its own; the drive answers with something other than OK, except the
// register read, which gets no answer at all.
TEST_F(Bootloader, OutOfOrderCommandsAreRefused) {
    ASSERT_EQ(restart(), OK);
    EXPECT_NE(send(command(0xA2, 0)), OK);                     // page program before the probe
    EXPECT_NE(send(Bytes(64, 1)), OK);                         // data before page program
    EXPECT_NE(send(command(0xA1, 0x08004000), 47), OK);        // wrong flash address
    EXPECT_FALSE(send({0x41, 0x00, 0x05, 0x08, 0x00, 0x00}));  // no registers in the bootloader
}

TEST_F(Bootloader, DriveFaults) {
    drive.faults().refuseRestart = true;
    // With refuseRestart the restart gets no answer, and restart() still leaves the adapter at
    // rate 1.
    EXPECT_FALSE(restart());
    EXPECT_FALSE(drive.inBootloader());
    // The drive is still in its application at rate 5.
    adapter.handleFrame({2, 5});
    EXPECT_FALSE(send(command(0xA1, 0x08005000), 47));  // the application ignores probes
    drive.faults().refuseRestart = false;
    drive.faults().ignoreProbes = 2;
    // Chunk 3 of page 1 fails once.
    drive.faults().failChunk = std::make_pair(1u, 3u);
    // Page 0 is refused once, so its first write fails and the second succeeds.
    drive.faults().refusePage = 0;
    ASSERT_EQ(restart(), OK);
    // The first two probes go unanswered and the third is accepted.
    EXPECT_FALSE(send(command(0xA1, 0x08005000), 47));
    EXPECT_FALSE(send(command(0xA1, 0x08005000), 47));
    ASSERT_EQ(send(command(0xA1, 0x08005000), 47), OK);
    ASSERT_EQ(send(command(0xA2, 0)), OK);
    const Bytes page(2048, 0x11);
    sendPage(page);
    EXPECT_NE(send(command(0xA4, referenceCrc(page))), OK);  // refused once
    sendPage(page);
    EXPECT_EQ(send(command(0xA4, referenceCrc(page))), OK);
    for (size_t chunk = 0; chunk < 3; ++chunk) {
        EXPECT_EQ(send(Bytes(64, 0x22)), OK);
    }
    // This is the fourth chunk sent after page 0 was accepted, so it is chunk 3 of page 1.
    EXPECT_NE(send(Bytes(64, 0x22)), OK);  // chunk 3 of page 1, once
    EXPECT_EQ(send(Bytes(64, 0x22)), OK);
    drive.faults().silent = true;
    EXPECT_FALSE(send(command(0xA3, 0)));
    // A silent drive answers neither the boot command nor a ping, so the ping holds only its tag.
    EXPECT_EQ(adapter.handleFrame({1, 0}), padded({1}, 33));
}

// In the AnswerFault aggregates the fields run kind, first answer (counted from 1), count (0 for
// every answer from first on), frame id filter (0 for none), length, then delay in microseconds.
TEST(SimAdapterFaults, AnswerFaultsHitTheChosenAnswers) {
    using Kind = sim::AnswerFault::Kind;
    struct Case {
        sim::AnswerFault fault;
        std::vector<std::optional<Bytes>> answers;  // to four frames 7, 0
    };
    const Bytes good = {7, 1};
    const std::vector<Case> cases = {
        {{Kind::Drop, 2, 1}, {good, std::nullopt, good, good}},
        {{Kind::Drop, 3, 0}, {good, good, std::nullopt, std::nullopt}},
        {{Kind::WrongEcho, 1, 1}, {Bytes{0x87, 1}, good, good, good}},
        {{Kind::WrongStatus, 4, 1}, {good, good, good, Bytes{7, 0}}},
        {{Kind::Truncate, 1, 2, 0, 1}, {Bytes{7}, Bytes{7}, good, good}},
        {{Kind::Drop, 1, 0, 6}, {good, good, good, good}},  // only answers to frame 6
        {{Kind::BadSeal, 1, 0}, {good, good, good, good}},  // no seal on a raw link
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh adapter per case restarts the fault's answer count at 1.
        sim::Adapter adapter;
        adapter.addFault(cases[i].fault);
        for (size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(adapter.handleFrame({7, 0}), cases[i].answers[n])
                << "case " << i << " answer " << n;
        }
    }
}

// The filter limits the count to answers to frame 4, so the answer to frame 7 in between does not
// advance it and the second read is the one dropped.
TEST(SimAdapterFaults, FrameFilteredFaultCountsOnlyThatFrame) {
    sim::Adapter adapter;
    adapter.addDrive(10);
    adapter.addFault({sim::AnswerFault::Kind::Drop, 2, 1, 4});
    const Bytes read = genericFrame(10, {0x41, 0x00, 0x05, 0x08, 0x00, 0x00});
    EXPECT_TRUE(adapter.handleFrame(read));
    EXPECT_TRUE(adapter.handleFrame({7, 0}));
    EXPECT_FALSE(adapter.handleFrame(read));
    EXPECT_TRUE(adapter.handleFrame(read));
}

// On the sealed link a frame must carry a valid seal: a flipped bit in it, or no seal at all, gets
// no answer. BadSeal keeps the two answer bytes but spoils the four seal bytes.
TEST(SimAdapterFaults, SealedLinkChecksAndSealsAndCanBreakTheSeal) {
    sim::Adapter adapter;
    const auto answer = adapter.exchange(sealed({9, 0}), sim::Adapter::Link::Sealed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, sealed({9, 1}));
    Bytes broken = sealed({9, 0});
    // With a two-byte frame, index 2 is the first seal byte.
    broken[2] ^= 0x10;
    EXPECT_FALSE(adapter.exchange(broken, sim::Adapter::Link::Sealed));
    EXPECT_FALSE(adapter.exchange({9, 0}, sim::Adapter::Link::Sealed));
    adapter.addFault({sim::AnswerFault::Kind::BadSeal, 1, 1});
    const auto bad = adapter.exchange(sealed({9, 0}), sim::Adapter::Link::Sealed);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->bytes.size(), 6u);
    EXPECT_NE(bad->bytes, sealed({9, 1}));
    EXPECT_EQ(Bytes(bad->bytes.begin(), bad->bytes.begin() + 2), (Bytes{9, 1}));
}

// Delay adds its delayUs to the answer's delay, and several delays add up (1000 + 300 = 1300).
// Twice sends a second copy after its delayUs, which is 0 when none is given.
TEST(SimAdapterFaults, DelayAndTwiceTimeTheAnswerOnBothLinks) {
    using Kind = sim::AnswerFault::Kind;
    using Link = sim::Adapter::Link;
    struct Case {
        Link link;
        std::vector<sim::AnswerFault> faults;
        std::optional<Bytes> bytes;  // of the answer to 7, 0
        uint64_t delayUs;
        std::optional<uint64_t> copyAfterUs;
    };
    const Bytes good = {7, 1};
    const std::vector<Case> cases = {
        {Link::Raw, {{Kind::Delay, 1, 1, 0, 0, 30000}}, good, 30000, std::nullopt},
        {Link::Sealed, {{Kind::Delay, 1, 1, 0, 0, 30000}}, sealed(good), 30000, std::nullopt},
        {Link::Raw, {{Kind::Twice, 1, 1}}, good, 0, 0},
        {Link::Sealed, {{Kind::Twice, 1, 1, 0, 0, 5000}}, sealed(good), 0, 5000},
        {Link::Raw,
         {{Kind::Delay, 1, 1, 0, 0, 50000}, {Kind::Twice, 1, 1, 0, 0, 5000}},
         good,
         50000,
         5000},
        {Link::Raw,
         {{Kind::Delay, 1, 1, 0, 0, 1000}, {Kind::Delay, 1, 1, 0, 0, 300}},
         good,
         1300,
         std::nullopt},
        {Link::Sealed,
         {{Kind::Twice, 1, 1}, {Kind::Truncate, 1, 1, 0, 3}},
         Bytes{7, 1, sealed(good)[2]},
         0,
         0},
        {Link::Raw, {{Kind::Twice, 1, 1}, {Kind::Drop, 1, 1}}, std::nullopt, 0, std::nullopt},
        {Link::Raw, {{Kind::Twice, 1, 1, 6}}, good, 0, std::nullopt},  // only answers to frame 6
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        sim::Adapter adapter;
        for (const sim::AnswerFault& f : c.faults) {
            adapter.addFault(f);
        }
        const Bytes frame = c.link == Link::Sealed ? sealed({7, 0}) : Bytes{7, 0};
        const auto answer = adapter.exchange(frame, c.link);
        ASSERT_EQ(answer.has_value(), c.bytes.has_value()) << "case " << i;
        if (!answer) {
            continue;
        }
        EXPECT_EQ(answer->bytes, *c.bytes) << "case " << i;
        EXPECT_EQ(answer->delayUs, c.delayUs) << "case " << i;
        EXPECT_EQ(answer->copyAfterUs, c.copyAfterUs) << "case " << i;
        // Each copy is logged as its own answer to the host.
        const size_t copies = c.copyAfterUs ? 2 : 1;
        EXPECT_EQ(adapter.log().answersToHost(), std::vector<Bytes>(copies, *c.bytes))
            << "case " << i;
        // Every fault here has count 1, so the second exchange is plain.
        const auto next = adapter.exchange(frame, c.link);  // the fault hit one answer only
        ASSERT_TRUE(next);
        EXPECT_EQ(next->delayUs, 0u);
        EXPECT_FALSE(next->copyAfterUs);
    }
}

// With timing on, the answer carries a modelled wire time, and the Delay fault adds exactly 7000
// to it without changing the bytes.
TEST(SimAdapterFaults, DelayAddsToTheModelledWireTime) {
    sim::Adapter adapter;
    // The drive starts in the bootloader, so the probe answers at the adapter's power-up rate 1.
    adapter.addDrive(10).enterBootloader();
    adapter.timing().enabled = true;
    adapter.timing().linkLatencyUs = 100;
    const Bytes probe = genericFrame(10, {0xA1, 0x00, 0x50, 0x00, 0x08}, 47);
    const auto plain = adapter.exchange(probe, sim::Adapter::Link::Raw);
    adapter.addFault({sim::AnswerFault::Kind::Delay, 1, 1, 4, 0, 7000});
    const auto late = adapter.exchange(probe, sim::Adapter::Link::Raw);
    ASSERT_TRUE(plain && late);
    EXPECT_GT(plain->delayUs, 200u);
    EXPECT_EQ(late->delayUs, plain->delayUs + 7000);
    EXPECT_EQ(late->bytes, plain->bytes);
}

// The refused write of the last page comes twice, the answers before it once.
TEST_F(Bootloader, RefusedWriteAnswerSentTwice) {
    // The first page write is refused, so the answer copied is "ER".
    drive.faults().refusePage = 0;
    adapter.addFault(
        {sim::AnswerFault::Kind::Twice, 36, 1, 4, 0, 2000});  // restart, probe, open, 32 chunks
    enterAndOpen();
    const Bytes page(2048, 0x33);
    sendPage(page);
    const size_t before = adapter.log().answersToHost().size();
    const auto write = adapter.exchange(genericFrame(10, command(0xA4, referenceCrc(page)), 241),
                                        sim::Adapter::Link::Raw);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->bytes, padded({4, 1, 'E', 'R'}, 66));
    EXPECT_EQ(write->copyAfterUs, 2000u);
    const auto answers = adapter.log().answersToHost();
    ASSERT_EQ(answers.size(), before + 2);
    EXPECT_EQ(answers[before], answers[before + 1]);
    EXPECT_NE(answers[before - 1], answers[before]);  // the last chunk's "OK", once
    // The refused write counts as a write even though nothing was programmed.
    EXPECT_EQ(drive.counts().writes, 1u);
}

TEST(SimAdapterFaults, OutdatedAdapterFirmwareIsReported) {
    sim::AdapterConfig config;
    config.version = sim::versionWord(2, 1, 0, 'r');
    sim::Adapter adapter(config);
    // The rate frame is still accepted and only reports the older version bytes r, 0, 1, 2; the
    // host decides what to do with them.
    EXPECT_EQ(adapter.handleFrame({2, 1}), (Bytes{2, 1, 'r', 0, 1, 2}));
}

// Only frames with an answer add a TX entry, so two frames give three entries. RX marks frames
// from the host and TX answers to it.
TEST(SimFrameLog, RecordsFramesAndAnswersInOrder) {
    sim::Adapter adapter;
    adapter.handleFrame({9, 0});
    adapter.handleFrame({5, 0});  // no answer
    const auto entries = adapter.log().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].direction, sim::FrameLog::Direction::FromHost);
    EXPECT_EQ(entries[1].bytes, (Bytes{9, 1}));
    EXPECT_LE(entries[0].timeUs, entries[1].timeUs);
    EXPECT_LE(entries[1].timeUs, entries[2].timeUs);
    EXPECT_EQ(adapter.log().framesFromHost(), (std::vector<Bytes>{{9, 0}, {5, 0}}));
    const std::string text = adapter.log().toText();
    EXPECT_NE(text.find(" RX 09 00\n"), std::string::npos);
    EXPECT_NE(text.find(" TX 09 01\n"), std::string::npos);
}

}  // namespace
