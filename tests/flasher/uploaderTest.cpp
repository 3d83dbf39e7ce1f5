/*
 * Tests the Uploader's flashing sequence against a simulated adapter and drive: which frames it
 * sends and in what order, what ends up in the drive's flash, what it prints, and how each failing
 * step ends the upload. Most tests use the SimulatedDrive fixture. They connect, call perform,
 * then inspect framesSent, the drive's programmed image, its page results and the captured output.
 * Tests that need faults or rates in place before the Skelda object is built make their own
 * sim::Adapter, SimBus and Skelda. FixedReplyBus skips the simulator so that every drive frame
 * gets one exact reply, which tests the acknowledgment rule on its own.
 */
#include <algorithm>

#include "adapterFrames.h"
#include "flasherFixture.h"
#include "progressLines.h"
#include "stdoutCapture.h"

namespace flashertest {
namespace {

// The write command that closes a page: 0xA4 and then the page CRC, least significant byte first.
// For example, 0x11223344 is sent as A4 44 33 22 11.
Bytes writeFrame(uint32_t crc) {
    return genericFrame(12,
                        {0xA4, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                         static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)},
                        241);
}

// Answers every drive frame with one fixed drive reply of exactly the given
// bytes, which the simulator (padding to 66) cannot produce.
class FixedReplyBus : public zelvik::Bus {
public:
    explicit FixedReplyBus(Bytes reply) : reply(std::move(reply)) {}

    // The reply depends on the frame's first byte. A rate frame (2) gets echo, status 1 and the
    // version bytes 'r', 0, 4, 2. A drive frame (4) is counted and gets echo, status 1 and the
    // reply unpadded. Anything else gets just echo and status.
    bool transmit(char* buffer, int, bool, int, int, bool) override {
        Bytes answer;
        switch (static_cast<uint8_t>(buffer[0])) {
            case 2:
                answer = {2, 1, 'r', 0, 4, 2};
                break;
            case 4:
                ++driveFrames;
                answer = {4, 1};
                answer.insert(answer.end(), reply.begin(), reply.end());
                break;
            default:
                answer = {static_cast<uint8_t>(buffer[0]), 1};
                break;
        }
        // Clearing first means a short reply never leaves bytes from an earlier, longer one behind
        // it.
        std::fill(rxBuffer, rxBuffer + rxClearedSize, 0);
        std::copy(answer.begin(), answer.end(), rxBuffer);
        bytesReceived = static_cast<int32_t>(answer.size());
        // Passing true means every exchange counts as delivered, so only the reply's content
        // decides acknowledgment.
        return manageMsgErrors(true);
    }
    unsigned long getId() override { return 1; }
    std::string getDeviceName() override { return "fixed"; }

    Bytes reply;
    size_t driveFrames = 0;
};

TEST(UploaderReply, OnlyExactlyOkAcknowledges) {
    // Perform goes directly, so no restart is sent: one probe, the page-program command, 33 frames
    // per page (32 chunks and a write), then the start command. With 3 pages that is 2 + 99 + 1 =
    // 102.
    const size_t wholeUpload = 2 + imagePages() * 33 + 1;
    const struct {
        const char* name;
        Bytes reply;
        bool ok;
    } cases[] = {
        {"O K NUL", {'O', 'K', 0}, true},
        {"O K", {'O', 'K'}, true},
        {"O K NUL X: the text ends at NUL", {'O', 'K', 0, 'X'}, true},
        {"O K X", {'O', 'K', 'X'}, false},
        {"empty", {}, false},
        {"O", {'O'}, false},
        {"ok", {'o', 'k'}, false},
        {"64 bytes without NUL", Bytes(64, 'O'), false},
    };
    // Each case builds a fresh bus and adapter, so driveFrames counts only that case's frames.
    for (const auto& c : cases) {
        auto bus = std::make_shared<FixedReplyBus>(c.reply);
        zelvik_test::StdoutCapture quiet;
        zelvik::Skelda adapterObject(zelvik::BAUD_1M, true, bus);
        zelvik::Uploader up(&adapterObject);
        const bool ok = up.perform(12, true);
        quiet.take();
        EXPECT_EQ(ok, c.ok) << c.name;
        // A refused reply fails all four probes, and nothing else is sent after them.
        EXPECT_EQ(bus->driveFrames, c.ok ? wholeUpload : 4u) << c.name;
    }
}

class UploaderTest : public SimulatedDrive {};

TEST_F(UploaderTest, WholeUploadFramesAndImage) {
    connect();
    ASSERT_TRUE(perform(false));

    const size_t pages = imagePages();
    const Bytes image = paddedImage();
    EXPECT_EQ(drive->programmedImage(), image);

    // Restart, probe, page programming, then per page 32 chunks and a write,
    // then the start command.
    const std::vector<Bytes> frames = framesSent();
    // The count is 3 leading frames, 33 per page and 1 start frame. Pages are 2048 bytes, sent as
    // 32 chunks of 64.
    ASSERT_EQ(frames.size(), 3u + pages * 33 + 1);
    EXPECT_EQ(frames[0], genericFrame(driveId, {0x13, 0x00}, 97));
    EXPECT_EQ(frames[1], genericFrame(driveId, {0xA1, 0x00, 0x50, 0x00, 0x08}, 47));
    EXPECT_EQ(frames[2], genericFrame(driveId, {0xA2, 0, 0, 0, 0}, 241));
    for (size_t page = 0; page < pages; ++page) {
        const Bytes pageBytes(image.begin() + page * 2048, image.begin() + (page + 1) * 2048);
        for (size_t chunk = 0; chunk < 32; ++chunk) {
            const Bytes& frame = frames[3 + page * 33 + chunk];
            ASSERT_EQ(frame.size(), 69u);
            // Each chunk frame is 69 bytes: this fixed 5-byte header and then 64 image bytes, in
            // page order.
            ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{4, 64, 241, 12, 0}));
            ASSERT_TRUE(std::equal(frame.begin() + 5, frame.end(), pageBytes.begin() + chunk * 64))
                << "page " << page << " chunk " << chunk;
        }
        // The write frame carries the CRC of the whole 2048-byte page, as computed by
        // referenceCrc.
        ASSERT_EQ(frames[3 + page * 33 + 32], writeFrame(referenceCrc(pageBytes))) << page;
    }
    EXPECT_EQ(frames.back(), genericFrame(driveId, {0xA3, 0, 0, 0, 0}, 241));

    ASSERT_EQ(drive->pageResults().size(), pages);
    for (const auto& result : drive->pageResults()) EXPECT_TRUE(result.accepted) << result.page;
    // Only the start command should boot the drive, and exactly once.
    EXPECT_EQ(drive->counts().boots, 1u);
}

TEST_F(UploaderTest, KnownImageLayout) {
    const KnownImage* known = knownImage();
    // The test is skipped when knownImage has no layout for the embedded image's size.
    if (!known) GTEST_SKIP() << "no written-out layout for a " << zk55_bin_len << "-byte image";
    connect();
    ASSERT_TRUE(perform(false));

    EXPECT_EQ(framesSent().size(), known->framesSent);
    EXPECT_EQ(drive->pageResults().size(), known->pages);
    const Bytes& stored = drive->programmedImage();
    ASSERT_EQ(stored.size(), known->pages * 2048);
    // The last page holds lastPageBytes of the image, then zero padding up to 2048. A 5000-byte
    // image gives 3 pages, with the last one starting at 4096 and holding 904 image bytes and 1144
    // zeros.
    const size_t lastPage = (known->pages - 1) * 2048;
    const auto padding = stored.begin() + lastPage + known->lastPageBytes;
    EXPECT_TRUE(std::equal(stored.begin() + lastPage, padding, zk55_bin + lastPage));
    EXPECT_EQ(size_t(stored.end() - padding), known->padding);
    EXPECT_EQ(size_t(std::count(padding, stored.end(), 0)), known->padding);

    // Progress lines start with a carriage return, so the first '\r' marks where the first one
    // begins.
    const size_t firstLine = output.find('\r');
    ASSERT_NE(firstLine, std::string::npos) << output;
    EXPECT_EQ(output.substr(firstLine, known->firstProgressLine.size()), known->firstProgressLine);
    // The output should show one "Downloading" progress entry per page.
    EXPECT_EQ(count(output, "] Downloading... "), std::to_string(known->pages));
}

TEST_F(UploaderTest, OutputOfASuccessfulUpload) {
    connect();
    ASSERT_TRUE(perform(false));
    EXPECT_TRUE(hasProgress(output,
                            "[SKELDA] Entering bootloader mode...\n"
                            "[SKELDA] Detecting bootloader mode...\n"
                            "[SKELDA] Bootloader detected!\n",
                            imagePages(), imagePages()));
}

TEST_F(UploaderTest, ProbeAnsweredOnTheThirdAttempt) {
    connect();
    // The first two probes go unanswered, and each prints the not-entered line before the next
    // attempt. The third probe is answered.
    drive->faults().ignoreProbes = 2;
    ASSERT_TRUE(perform(false));
    const std::string detecting = "[SKELDA] Detecting bootloader mode...\n";
    const std::string notEntered = "[SKELDA] Bootloader mode could not be entered!\n";
    EXPECT_EQ(output.substr(0, output.find('\r')),
              "[SKELDA] Entering bootloader mode...\n" + detecting + notEntered + detecting +
                  notEntered + detecting + "[SKELDA] Bootloader detected!\n");
}

TEST_F(UploaderTest, DirectlyFourFailedProbesPrintNothingAndSendNothingElse) {
    connect();  // the drive is not in its bootloader, so no probe is answered
    EXPECT_FALSE(perform(true));
    EXPECT_EQ(output, "");
    // Four identical probe frames are expected, with no restart before them and no page-program
    // command after them.
    const std::vector<Bytes> probe(4, genericFrame(driveId, {0xA1, 0x00, 0x50, 0x00, 0x08}, 47));
    EXPECT_EQ(framesSent(), probe);
}

TEST_F(UploaderTest, DirectlyToADriveWaitingInItsBootloader) {
    connect();
    // The drive already waits in its bootloader, so a direct upload succeeds without any restart.
    drive->enterBootloader();
    ASSERT_TRUE(perform(true));
    EXPECT_TRUE(hasProgress(output, "[SKELDA] Bootloader detected!\n", imagePages(), imagePages()));
    EXPECT_EQ(drive->counts().restarts, 0u);
    EXPECT_EQ(drive->programmedImage(), paddedImage());
}

TEST_F(UploaderTest, MissingRestartAnswerOnlyWarns) {
    connect();
    // The restart's answer goes missing. Because the drive already sits in its bootloader, the
    // warning is followed by a successful probe.
    adapter.addFault({sim::AnswerFault::Kind::Drop, 1, 1, 4});
    drive->enterBootloader();
    ASSERT_TRUE(perform(false));
    EXPECT_EQ(output.substr(0, output.find('\r')),
              "[SKELDA] Entering bootloader mode...\n"
              "[SKELDA] Error while sendind bootloader enter command! Checking if not already in "
              "bootloader mode...\n"
              "[SKELDA] Detecting bootloader mode...\n"
              "[SKELDA] Bootloader detected!\n");
}

TEST_F(UploaderTest, SwitchesToOneMegabitOnceBeforeTheFirstProbe) {
    const struct {
        zelvik::SkeldaBaudrate_E rate;
        size_t requests;
    } cases[] = {
        {zelvik::BAUD_1M, 0}, {zelvik::BAUD_2M, 1}, {zelvik::BAUD_5M, 1}, {zelvik::BAUD_8M, 1}};
    for (const auto& c : cases) {
        sim::Adapter local;
        // Each drive runs at the case's rate and ignores its first probe, so the probing continues
        // after the rate change.
        local.addDrive(driveId, c.rate).faults().ignoreProbes = 1;
        auto localBus = std::make_shared<sim::SimBus>(local);
        zelvik_test::StdoutCapture quiet;
        zelvik::Skelda adapterObject(c.rate, true, localBus);
        // The log is cleared after construction, so only the uploader's own frames are counted.
        local.log().clear();
        zelvik::Uploader up(&adapterObject);
        const bool ok = up.perform(driveId, false);
        quiet.take();
        EXPECT_TRUE(ok) << int(c.rate);
        EXPECT_EQ(adapterObject.getCurrentBaudrate(), zelvik::BAUD_1M);

        const std::vector<Bytes> frames = local.log().framesFromHost();
        const Bytes rateRequest = {2, 1};
        // Zero rate requests are expected when the adapter is already at 1M, and exactly one
        // otherwise.
        EXPECT_EQ(size_t(std::count(frames.begin(), frames.end(), rateRequest)), c.requests);
        size_t rateFrames = 0;
        // Every frame starting with 2 is counted, so no other rate request can slip in beside {2,
        // 1}.
        for (const auto& f : frames) rateFrames += f[0] == 2;
        EXPECT_EQ(rateFrames, c.requests) << int(c.rate);
        if (c.requests == 1) {
            // After the restart (at the drive's rate), before the first probe.
            EXPECT_EQ(frames[0], genericFrame(driveId, {0x13, 0x00}, 97));
            EXPECT_EQ(frames[1], rateRequest);
            // Byte 5 of a generic frame is its first command byte, and 0xA1 is the probe.
            EXPECT_EQ(frames[2][5], 0xA1);
        }
    }
}

TEST_F(UploaderTest, FailingStepsEndTheUploadWithTheirMessage) {
    const size_t probeAndOpen = 2;  // generic answers before the first chunk, directly
    const size_t pages = imagePages();
    const struct {
        const char* name;
        void (*arm)(sim::Adapter&, sim::Drive&);
        bool result;
        size_t progressLines;
        std::string tail;
    } cases[] = {
        {"chunk of page 5",
         [](sim::Adapter&, sim::Drive& d) {
             // Chunk 17 of the page chosen by pageOrLast fails. Each page before it has already
             // printed its progress line.
             d.faults().failChunk = std::make_pair(pageOrLast(5), 17u);
         },
         false, pageOrLast(5),
         "\n[SKELDA] Sending Page " + std::to_string(pageOrLast(5)) + " failed!\n"},
        {"first chunk answer lost",
         [](sim::Adapter& a, sim::Drive&) {
             a.addFault({sim::AnswerFault::Kind::Drop, probeAndOpen + 1, 1, 4});
         },
         false, 0, "\n[SKELDA] Sending Page 0 failed!\n"},
        {"crc of page 2 refused",
         [](sim::Adapter&, sim::Drive& d) { d.faults().refusePage = pageOrLast(2); }, false,
         pageOrLast(2), "\n[SKELDA] CRC fail!\n"},
        {"page programming refused",
         [](sim::Adapter& a, sim::Drive&) {
             a.addFault({sim::AnswerFault::Kind::WrongStatus, probeAndOpen, 1, 4});
         },
         false, 0, "\n[SKELDA] Error while sending page program command!\n"},
        {"start command unanswered",
         [](sim::Adapter& a, sim::Drive&) {
             // This is the start command's place among the exchanges: after the probe, the
             // page-program command and 33 per page.
             const auto start = static_cast<unsigned>(probeAndOpen + imagePages() * 33 + 1);
             a.addFault({sim::AnswerFault::Kind::Drop, start, 1, 4});
         },
         true, pages, "\n[SKELDA] Error while sending boot command!\n"},
    };
    for (const auto& c : cases) {
        sim::Adapter local;
        sim::Drive& d = local.addDrive(driveId);
        d.enterBootloader();
        c.arm(local, d);
        auto localBus = std::make_shared<sim::SimBus>(local);
        zelvik_test::StdoutCapture startUp;
        zelvik::Skelda adapterObject(zelvik::BAUD_1M, true, localBus);
        // The constructor's output is swallowed here, so capture holds only what perform prints.
        startUp.take();
        zelvik::Uploader up(&adapterObject);
        zelvik_test::StdoutCapture capture;
        const bool ok = up.perform(driveId, true);
        const std::string out = capture.take();

        EXPECT_EQ(ok, c.result) << c.name;
        EXPECT_TRUE(
            hasProgress(out, "[SKELDA] Bootloader detected!\n", c.progressLines, pages, c.tail))
            << c.name;
        // The drive boots only when every step up to the start command was acknowledged.
        EXPECT_EQ(d.counts().boots, c.result ? 1u : 0u) << c.name;
    }
}

TEST_F(UploaderTest, FailedUploadStartsAfreshNextTime) {
    connect();
    drive->faults().failChunk = std::make_pair(pageOrLast(5), 0u);
    ASSERT_FALSE(perform(false));
    // The second attempt starts again from the restart and stores the whole padded image,
    // regardless of the page where the first attempt stopped.
    ASSERT_TRUE(perform(false));
    EXPECT_EQ(drive->programmedImage(), paddedImage());
    EXPECT_TRUE(hasProgress(output,
                            "[SKELDA] Entering bootloader mode...\n"
                            "[SKELDA] Detecting bootloader mode...\n"
                            "[SKELDA] Bootloader detected!\n",
                            imagePages(), imagePages()));
}

TEST_F(UploaderTest, OnlyTheProbeSurvivesTheTransportGivingUp) {
    connect();
    const uint16_t nobody = 99;
    // Four failed probes, then four more of which three throw inside.
    EXPECT_FALSE(perform(true, nobody));
    // The repeated failures reach the transport's give-up inside the probe, but perform still
    // returns false instead of throwing.
    EXPECT_FALSE(perform(true, nobody));
    EXPECT_EQ(output, "");
    // The restart command is not guarded: the failure reaches the caller.
    zelvik_test::StdoutCapture capture;
    EXPECT_THROW(uploader->perform(nobody, false), const char*);
    EXPECT_EQ(capture.take(), "[SKELDA] Entering bootloader mode...\n");
}

}  // namespace
}  // namespace flashertest
