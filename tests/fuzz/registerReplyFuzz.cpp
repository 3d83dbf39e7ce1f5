// The drive's reply to register frames, through the register codec: the
// first input byte picks the registers, the rest is the adapter's answer.

#include <cstring>

#include "answerBus.h"
#include "register.h"

using namespace fuzz_support;
using zelvik::Zk55Reg_E;

namespace {

constexpr uint16_t canId = 10;
constexpr uint8_t canary = 0xA5;

// As wide as the widest register, so a value that spills past its
// register's width shows in the canary behind it.
struct Slot {
    uint8_t bytes[24];
};

struct Registers {
    std::vector<uint16_t> ids;
    std::vector<size_t> sizes;
};

// Register sets the library reads, an unknown id, and a set that fills the
// frame to its last byte.
const Registers sets[] = {
    {{0x063, 0x062, 0x064, 0x024, 0x023, 0x807, 0x805}, {4, 4, 4, 4, 4, 4, 2}},
    {{0x802}, {4}},
    {{0x010, 0x801, 0x004}, {24, 8, 1}},
    {{0x086, 0x805}, {0, 2}},
    {{0x010, 0x012, 0x013, 0x014, 0x015, 0x016, 0x017}, {24, 4, 4, 4, 4, 4, 4}},
};
constexpr size_t setCount = sizeof sets / sizeof sets[0];

zelvik::Register& codec() {
    static zelvik::Register made(fuzzAdapter().adapter);
    return made;
}

Zk55Reg_E reg(const Registers& set, size_t i) { return static_cast<Zk55Reg_E>(set.ids[i]); }

bool readSet(const Registers& set, Slot* slots) {
    zelvik::Register& c = codec();
    switch (set.ids.size()) {
        case 1:
            return c.read(canId, reg(set, 0), slots[0]);
        case 2:
            return c.read(canId, reg(set, 0), slots[0], reg(set, 1), slots[1]);
        case 3:
            return c.read(canId, reg(set, 0), slots[0], reg(set, 1), slots[1], reg(set, 2),
                          slots[2]);
        default:
            return c.read(canId, reg(set, 0), slots[0], reg(set, 1), slots[1], reg(set, 2),
                          slots[2], reg(set, 3), slots[3], reg(set, 4), slots[4], reg(set, 5),
                          slots[5], reg(set, 6), slots[6]);
    }
}

// Each value lies where its field lay in the request, behind the reply's
// two header bytes and its own id; past the reply's end it reads as zero.
void checkRead(const Registers& set, const Bytes& answer) {
    Slot slots[7];
    std::memset(slots, canary, sizeof slots);
    const bool done = readSet(set, slots);
    const bool accepted = genericAnswerAccepted(answer);
    require(done == accepted, "a read succeeds exactly when its answer is accepted");
    size_t at = replyHeaderLen;
    for (size_t i = 0; i < set.ids.size(); ++i) {
        for (size_t b = 0; b < sizeof(Slot); ++b) {
            const uint8_t expected = accepted && b < set.sizes[i]
                                         ? byteAt(answer, adapterHeaderLen + at + idLen + b)
                                         : canary;
            require(slots[i].bytes[b] == expected,
                    "each value comes from its field, and no further");
        }
        at += idLen + set.sizes[i];
    }
}

void checkWrite(const Bytes& answer) {
    float limit = 1.5f;
    const bool done = codec().prepare(canId, zelvik::DRIVE_FRAME_WRITE_REGISTER,
                                      zelvik::REG_CURRENT_LIMIT, limit);
    require(done == genericAnswerAccepted(answer),
            "a write succeeds exactly when its answer is accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzAdapter& fuzz = fuzzAdapter();
    fuzz.bus->answerOthers(data + 1, size - 1);
    const Bytes answer(data + 1, data + 1 + std::min<size_t>(size - 1, zelvik::Bus::rxClearedSize));
    const size_t kind = data[0] % (setCount + 1);
    if (kind < setCount) {
        checkRead(sets[kind], answer);
    } else {
        checkWrite(answer);
    }
    return 0;
}
