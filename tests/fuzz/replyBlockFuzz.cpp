// A drive's reply block of the update answer: the first input byte is the
// drive's control mode, the next 36 bytes the block (zero where missing).

#include <cstring>

#include "fuzzSupport.h"
#include "zk55.h"

using namespace fuzz_support;

namespace {

constexpr uint16_t canId = 0x0A;
constexpr size_t blockLen = sizeof(zelvik::StdZk55ResponseFrame_t);
constexpr uint8_t untouchedBit = 0x5A;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

const zelvik::Zk55::State earlier{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6, 7};

bool sameState(const zelvik::Zk55::State& a, const zelvik::Zk55::State& b) {
    return bitsOf(a.reg63) == bitsOf(b.reg63) && bitsOf(a.reg62) == bitsOf(b.reg62) &&
           bitsOf(a.reg64) == bitsOf(b.reg64) && bitsOf(a.reg24) == bitsOf(b.reg24) &&
           bitsOf(a.reg23) == bitsOf(b.reg23) && a.reg807 == b.reg807 && a.status == b.status;
}

// The block counts only with the drive's id and the reply frame id 0xA0;
// its status word, a byte and five floats follow the frame id.
void checkTaken(const zelvik::Zk55& drive, const uint8_t* block, int hookRuns) {
    const uint8_t* data = block + 3;
    const bool counts = (block[0] | block[1] << 8) == canId && data[0] == 0xA0;
    require(hookRuns == (counts ? 1 : 0),
            "the reply hook runs once for a block that counts, else never");
    if (!counts) {
        require(sameState(drive.state, earlier), "a block that does not count changes nothing");
        require(drive.positionModeBit15 == untouchedBit && drive.velocityModeBit15 == untouchedBit,
                "a block that does not count changes no mode bit");
        return;
    }
    const auto& s = drive.state;
    require(s.status == (data[1] | data[2] << 8) && s.reg807 == data[3],
            "status word and byte 3 taken");
    require(bitsOf(s.reg63) == word32(data + 4) && bitsOf(s.reg62) == word32(data + 8) &&
                bitsOf(s.reg64) == word32(data + 12) && bitsOf(s.reg24) == word32(data + 16) &&
                bitsOf(s.reg23) == word32(data + 20),
            "the five floats taken in order");
    const uint8_t bit15 = static_cast<uint8_t>(s.status >> 15);
    const unsigned mode = drive.controlMode;
    const bool position = mode == 1 || mode == 7;
    const bool velocity = mode == 2 || mode == 8;
    require(drive.positionModeBit15 == (position ? bit15 : untouchedBit),
            "bit 15 kept in position modes only");
    require(drive.velocityModeBit15 == (velocity ? bit15 : untouchedBit),
            "bit 15 kept in velocity modes only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t block[blockLen] = {};
    std::memcpy(block, data + 1, std::min(size - 1, blockLen));
    zelvik::Zk55 drive(canId);
    drive.__setControlMode(static_cast<zelvik::Zk55Mode_E>(data[0]));
    drive.__updateResponseData(earlier);
    drive.positionModeBit15 = untouchedBit;
    drive.velocityModeBit15 = untouchedBit;
    int hookRuns = 0;
    drive.responseHook = [&hookRuns] { ++hookRuns; };
    zelvik::StdZk55ResponseFrame_t reply;
    std::memcpy(&reply, block, blockLen);
    drive.__updateResponseData(&reply);
    checkTaken(drive, block, hookRuns);
    return 0;
}
