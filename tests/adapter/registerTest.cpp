/*
 * Tests Register's table of register sizes and types, and how it packs fields into drive frames
 * and unpacks the replies, over a started Skelda on a RecordingBus. Fields are queued with
 * prepareFrame, or through the variadic prepare and read, and are sent as one adapter frame. That
 * frame has five header bytes, the second giving the payload length, followed by the payload. The
 * payload opens with a two-byte frame id, then holds each field as a two-byte register id, low
 * byte first, followed by its value. Values are read back from the reply at the same offsets they
 * had in the request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "recordingBus.h"
#include "register.h"
#include "skelda.h"

using zelvik::Register;
using zelvik::Zk55Reg_E;
using zelvik_test::Bytes;
using zelvik_test::RecordingBus;

namespace {

// Sent low byte first as header bytes 3 and 4, after the 4, the payload length and a 7.
constexpr uint16_t driveId = 0x0A;

// Lets tests use ids that have no Zk55Reg_E enumerator, such as 0x086 or 0x100.
Zk55Reg_E reg(uint16_t id) { return static_cast<Zk55Reg_E>(id); }

class RegisterCodec : public ::testing::Test {
protected:
    RegisterCodec() : bus(std::make_shared<RecordingBus>()) {
        zelvik_test::scriptStartUp(*bus);
        adapter = std::make_unique<zelvik::Skelda>(zelvik::BAUD_1M, false, bus);
        // The codec sends through this adapter; members are destroyed in reverse order, so the
        // codec goes first.
        codec = std::make_unique<Register>(adapter.get());
        // Drops the start-up frames so that sentPayload finds only the frame sent by the test.
        bus->sent.clear();
    }

    // The drive payload of the one frame sent since the last call.
    Bytes sentPayload() {
        EXPECT_EQ(bus->sent.size(), 1u);
        if (bus->sent.empty()) {
            return {};
        }
        const Bytes frame = bus->sent.back().bytes;
        bus->sent.clear();
        // The second header byte must equal the payload length; the first five bytes are header
        // and are cut off.
        EXPECT_EQ(frame[1] + 5u, frame.size());
        return Bytes(frame.begin() + 5, frame.end());
    }

    // An adapter answer carrying the drive reply.
    void reply(const Bytes& driveReply) {
        // A second byte of 1 marks success; FailedExchangeLeavesTheVariables shows that 0 fails
        // the exchange even when data follows.
        Bytes answer = {4, 1};
        answer.insert(answer.end(), driveReply.begin(), driveReply.end());
        bus->answer(answer);
    }

    std::shared_ptr<RecordingBus> bus;
    std::unique_ptr<zelvik::Skelda> adapter;
    std::unique_ptr<Register> codec;
};

TEST(RegisterTable, SizesAndTypes) {
    struct Case {
        uint16_t id;
        int type;
        uint16_t size;
    };
    // Type 0 is an id outside the table and has size 0. Type 1 has size 1, type 3 size 2, and
    // types 5 and 7 size 4, while type 8 is text of 24 or 8 bytes.
    const std::vector<Case> cases = {
        {0x000, 0, 0}, {0x001, 5, 4},  {0x003, 3, 2},  {0x004, 1, 1},  {0x010, 8, 24},
        {0x016, 7, 4}, {0x01F, 1, 1},  {0x086, 0, 0},  {0x08D, 1, 1},  {0x142, 3, 2},
        {0x801, 8, 8}, {0x802, 5, 4},  {0x805, 3, 2},  {0x807, 7, 4},  {0x80F, 0, 0},
        {0x810, 5, 4}, {0xEF00, 5, 4}, {0xEF01, 7, 4}, {0xFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Register::getType(c.id), c.type) << std::hex << c.id;
        EXPECT_EQ(Register::getSize(c.id), c.size) << std::hex << c.id;
    }
}

TEST(RegisterTable, KnowsNinetyNineIdsSpreadOverTheTypes) {
    std::vector<int> idsOfType(9, 0);
    // Runs over all 65536 ids. The counts 26+6+14+51+2 add up to 99 known ids, and types 2, 4 and
    // 6 have none.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        ++idsOfType[Register::getType(static_cast<uint16_t>(id))];
    }
    EXPECT_EQ(idsOfType, (std::vector<int>{65536 - 99, 26, 0, 6, 0, 14, 0, 51, 2}));
}

TEST_F(RegisterCodec, WriteOfAFloatIsOneTenMillisecondFrame) {
    float limit = 1.5f;
    bus->answer({4, 1});
    EXPECT_TRUE(codec->prepare(driveId, zelvik::DRIVE_FRAME_WRITE_REGISTER,
                               zelvik::REG_CURRENT_LIMIT, limit));
    ASSERT_EQ(bus->sent.size(), 1u);
    EXPECT_EQ(bus->sent[0].timeoutMs, 10);
    // The payload is 0x40 0x00 (the write frame id), then 0x16 0x00 (the register id), then 1.5f
    // as IEEE bytes 0x3FC00000, low byte first. The frame is sent with a 10 ms timeout.
    EXPECT_EQ(bus->sent[0].bytes,
              (Bytes{4, 8, 7, 0x0A, 0x00, 0x40, 0x00, 0x16, 0x00, 0x00, 0x00, 0xC0, 0x3F}));
}

TEST_F(RegisterCodec, ReadTakesValuesFromTheRequestPositionsWhateverElseTheReplyHolds) {
    for (uint8_t fill : {0x00, 0xFF, 0x5A}) {
        // Every byte outside the two value slots, including the frame and register ids, holds the
        // fill, showing that those bytes are not checked.
        Bytes driveReply(12, fill);
        driveReply[4] = 0x34;
        driveReply[5] = 0x12;
        driveReply[8] = 0x72;
        driveReply[9] = 0x00;
        driveReply[10] = 0x04;
        driveReply[11] = 0x02;
        reply(driveReply);
        uint16_t state = 0;
        uint32_t firmware = 0;
        EXPECT_TRUE(
            codec->read(driveId, zelvik::REG_STATE, state, zelvik::REG_FIRMWARE_VERSION, firmware));
        // The request carries zeros where the values go: 0x805 with two bytes, then 0x802 with
        // four. The reply's state therefore sits at offsets 4..5 and the firmware at 8..11.
        EXPECT_EQ(sentPayload(),
                  (Bytes{0x41, 0x00, 0x05, 0x08, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(state, 0x1234) << "fill " << int(fill);
        // The bytes 0x72 0x00 0x04 0x02, read low byte first, give 0x02040072.
        EXPECT_EQ(firmware, 0x02040072u) << "fill " << int(fill);
    }
}

TEST_F(RegisterCodec, IdOutsideTheTablePacksAsItsIdAloneAndUnpacksNothing) {
    uint32_t unknown = 0xCAFEF00D;
    uint16_t state = 0;
    reply({0xAA, 0xBB, 0x86, 0x00, 0x05, 0x08, 0x21, 0x43});
    // 0x086 has size 0, so it takes only its two id bytes. State's id follows at offset 4 and its
    // value at 6..7, giving 0x4321, and the unknown variable is left unchanged.
    EXPECT_TRUE(codec->read(driveId, reg(0x086), unknown, zelvik::REG_STATE, state));
    EXPECT_EQ(sentPayload(), (Bytes{0x41, 0x00, 0x86, 0x00, 0x05, 0x08, 0x00, 0x00}));
    EXPECT_EQ(unknown, 0xCAFEF00Du);
    EXPECT_EQ(state, 0x4321);
}

TEST_F(RegisterCodec, TextRegistersTakeTheirFixedLengths) {
    char text24[24];
    char text8[8];
    std::memset(text24, 'a', sizeof text24);
    std::memset(text8, 'b', sizeof text8);
    bus->answer({4, 1});
    EXPECT_TRUE(codec->prepare(driveId, zelvik::DRIVE_FRAME_WRITE_REGISTER, zelvik::REG_TEXT_8,
                               text8, zelvik::REG_TEXT_24, text24));
    // Each text register copies exactly its fixed length with no terminator, so the payload is 2 +
    // (2+8) + (2+24) = 38 bytes.
    Bytes expected = {0x40, 0x00, 0x01, 0x08};
    expected.insert(expected.end(), 8, 'b');
    expected.insert(expected.end(), {0x10, 0x00});
    expected.insert(expected.end(), 24, 'a');
    EXPECT_EQ(sentPayload(), expected);
}

TEST_F(RegisterCodec, TextAndSixFloatsFillTheWholeFrame) {
    char text[24] = {};
    float f[6] = {1, 2, 3, 4, 5, 6};
    bus->answer({4, 1});
    EXPECT_TRUE(codec->prepare(driveId, zelvik::DRIVE_FRAME_WRITE_REGISTER, zelvik::REG_TEXT_24,
                               text, reg(0x100), f[0], reg(0x101), f[1], reg(0x102), f[2],
                               reg(0x103), f[3], reg(0x104), f[4], reg(0x105), f[5]));
    // 2 frame-id bytes + 26 for the text + 6 × 6 for the floats = 64 bytes, with the last float at
    // 60..63 behind its id 0x105 at 58..59.
    const Bytes payload = sentPayload();
    ASSERT_EQ(payload.size(), 64u);
    float last;
    std::memcpy(&last, &payload[60], sizeof last);
    EXPECT_EQ(last, 6.0f);
    EXPECT_EQ(payload[58], 0x05);
    EXPECT_EQ(payload[59], 0x01);
}

TEST_F(RegisterCodec, EleventhFloatThrowsSendsNothingAndTheNextFrameStartsFresh) {
    float f = 0;
    // Ten floats use 10 × 6 = 60 field bytes; an eleventh would make 66, past the 62 that the
    // error text allows.
    for (uint16_t id = 0x100; id <= 0x105; ++id) {
        EXPECT_TRUE(codec->prepareFrame(zelvik::DRIVE_FRAME_WRITE_REGISTER, reg(id),
                                        reinterpret_cast<char*>(&f)));
    }
    for (uint16_t id = 0x110; id <= 0x113; ++id) {
        EXPECT_TRUE(codec->prepareFrame(zelvik::DRIVE_FRAME_WRITE_REGISTER, reg(id),
                                        reinterpret_cast<char*>(&f)));
    }
    try {
        codec->prepareFrame(zelvik::DRIVE_FRAME_WRITE_REGISTER, reg(0x114),
                            reinterpret_cast<char*>(&f));
        FAIL() << "an eleventh float fitted";
    } catch (const char* text) {
        EXPECT_STREQ(text,
                     "Error while packaging data. Make sure its size is not above 62 bytes. "
                     "Remember to add 2 bytes per field (field ID).");
    }
    // Packing only queues fields; nothing is sent until prepare is called.
    EXPECT_TRUE(bus->sent.empty());
    // The throw also dropped the ten queued fields, so a prepare with no fields returns false and
    // sends nothing.
    EXPECT_FALSE(codec->prepare(driveId, zelvik::DRIVE_FRAME_WRITE_REGISTER));
    EXPECT_TRUE(bus->sent.empty());

    reply({0, 0, 0x05, 0x08, 0x01, 0x00});
    uint16_t state = 0;
    EXPECT_TRUE(codec->read(driveId, zelvik::REG_STATE, state));
    // The next read starts a new frame that holds only its own field.
    EXPECT_EQ(sentPayload(), (Bytes{0x41, 0x00, 0x05, 0x08, 0x00, 0x00}));
    EXPECT_EQ(state, 1);
}

TEST_F(RegisterCodec, ShortReplyGivesZerosForWhatItDoesNotCover) {
    uint16_t state = 0xFFFF;
    uint32_t firmware = 0xFFFFFFFF;
    // The reply ends one byte into state's slot, so state becomes 0x0034, and firmware, which lies
    // wholly past the end, becomes 0.
    reply({0, 0, 0x05, 0x08, 0x34});
    EXPECT_TRUE(
        codec->read(driveId, zelvik::REG_STATE, state, zelvik::REG_FIRMWARE_VERSION, firmware));
    EXPECT_EQ(state, 0x0034);
    EXPECT_EQ(firmware, 0u);
}

TEST_F(RegisterCodec, FailedExchangeLeavesTheVariables) {
    uint16_t state = 0xBEEF;
    // A status byte of 0 fails the read before anything is copied, and so does no answer at all.
    bus->answer({4, 0, 0, 0, 0x05, 0x08, 0x34, 0x12});
    EXPECT_FALSE(codec->read(driveId, zelvik::REG_STATE, state));
    EXPECT_EQ(state, 0xBEEF);
    bus->noAnswer();
    EXPECT_FALSE(codec->read(driveId, zelvik::REG_STATE, state));
    EXPECT_EQ(state, 0xBEEF);
}

TEST_F(RegisterCodec, FrameIdOfTheFirstFieldLeadsAndEachFieldDecidesItsValue) {
    uint8_t on = 1;
    uint16_t state = 0x1234;
    // The frame id comes from the first field packed (write, 0x40), not from prepare's argument.
    // The read field still goes out as zeros, while the write field carries its value 1.
    codec->prepareFrame(zelvik::DRIVE_FRAME_WRITE_REGISTER, zelvik::REG_CAN_TERMINATION,
                        reinterpret_cast<char*>(&on));
    codec->prepareFrame(zelvik::DRIVE_FRAME_READ_REGISTER, zelvik::REG_STATE,
                        reinterpret_cast<char*>(&state));
    bus->answer({4, 1});
    EXPECT_TRUE(codec->prepare(driveId, zelvik::DRIVE_FRAME_READ_REGISTER));
    EXPECT_EQ(sentPayload(), (Bytes{0x40, 0x00, 0x04, 0x00, 0x01, 0x05, 0x08, 0x00, 0x00}));
}

TEST_F(RegisterCodec, NarrowVariablesGoOutZeroFilledAndAreFilledOnlyAsFarAsTheyReach) {
    const uint8_t id = 0x2A;
    bus->answer({4, 1});
    EXPECT_TRUE(
        codec->prepare(driveId, zelvik::DRIVE_FRAME_WRITE_REGISTER, zelvik::REG_CAN_ID, id));
    EXPECT_EQ(sentPayload(), (Bytes{0x40, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00}));

    struct {
        uint8_t low;
        uint8_t guard[3];
    } narrow = {0, {0xEE, 0xEE, 0xEE}};
    reply({0, 0, 0x02, 0x08, 0x72, 0x00, 0x04, 0x02});
    // Reading the four-byte firmware register into one byte writes only that byte; guard shows
    // that nothing past it changes.
    EXPECT_TRUE(codec->read(driveId, zelvik::REG_FIRMWARE_VERSION, narrow.low));
    EXPECT_EQ(narrow.low, 0x72);
    EXPECT_EQ(narrow.guard[0], 0xEE);
}

TEST_F(RegisterCodec, CommunicationFailureLeavesNoFramePending) {
    uint16_t state = 0;
    // Five failures in a row return false and the sixth throws, matching the counting in the Bus
    // tests.
    for (int i = 0; i < 5; ++i) {
        bus->noAnswer();
        EXPECT_FALSE(codec->read(driveId, zelvik::REG_STATE, state));
    }
    bus->noAnswer();
    EXPECT_THROW(codec->read(driveId, zelvik::REG_STATE, state), const char*);
    bus->sent.clear();
    // The read that threw left no fields queued, so a bare prepare sends nothing.
    EXPECT_FALSE(codec->prepare(driveId, zelvik::DRIVE_FRAME_READ_REGISTER));
    EXPECT_TRUE(bus->sent.empty());
}

}  // namespace
