#pragma once

// What a drive object makes of one reply block of the update answer, stated
// from the block's own bytes, for the targets that hand blocks to drives.

#include "fuzzSupport.h"
#include "zk55.h"

namespace fuzz_support {

constexpr size_t replyBlockLen = 36;
// A block taken writes 0 or 1 into the mode bits, never this.
constexpr uint8_t untouchedBit = 0x5A;

inline bool sameState(const zelvik::Zk55::State& a, const zelvik::Zk55::State& b) {
    return bitsOf(a.reg63) == bitsOf(b.reg63) && bitsOf(a.reg62) == bitsOf(b.reg62) &&
           bitsOf(a.reg64) == bitsOf(b.reg64) && bitsOf(a.reg24) == bitsOf(b.reg24) &&
           bitsOf(a.reg23) == bitsOf(b.reg23) && a.reg807 == b.reg807 && a.status == b.status;
}

// The block counts only with the drive's id and the reply frame id 0xA0.
inline bool blockCounts(const uint8_t* block, uint16_t canId) {
    return (block[0] | block[1] << 8) == canId && block[3] == 0xA0;
}

// A block that counts gives its status word, a byte and five floats behind
// the frame id, and bit 15 in position or velocity modes only; the reply
// hook runs once for it. Any other block leaves the drive as it was (its
// state `before`, both mode bits untouchedBit) and runs no hook.
inline void checkTaken(const zelvik::Zk55& drive, const zelvik::Zk55::State& before, bool counts,
                       const uint8_t* block, int hookRuns) {
    require(hookRuns == (counts ? 1 : 0),
            "the reply hook runs once for a block that counts, else never");
    if (!counts) {
        require(sameState(drive.state, before), "a block that does not count changes nothing");
        require(drive.positionModeBit15 == untouchedBit && drive.velocityModeBit15 == untouchedBit,
                "a block that does not count changes no mode bit");
        return;
    }
    const uint8_t* data = block + 3;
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

}  // namespace fuzz_support
