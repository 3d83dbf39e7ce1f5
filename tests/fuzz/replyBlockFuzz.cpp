// A drive's reply block of the update answer: the first input byte is the
// drive's control mode, the next 36 bytes the block (zero where missing).

#include <cstring>

#include "replyBlockCheck.h"

using namespace fuzz_support;

namespace {

constexpr uint16_t canId = 0x0A;

const zelvik::Zk55::State earlier{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t block[replyBlockLen] = {};
    std::memcpy(block, data + 1, std::min(size - 1, replyBlockLen));
    zelvik::Zk55 drive(canId);
    drive.__setControlMode(static_cast<zelvik::Zk55Mode_E>(data[0]));
    drive.__updateResponseData(earlier);
    drive.positionModeBit15 = untouchedBit;
    drive.velocityModeBit15 = untouchedBit;
    int hookRuns = 0;
    drive.responseHook = [&hookRuns] { ++hookRuns; };
    zelvik::StdZk55ResponseFrame_t reply;
    std::memcpy(&reply, block, replyBlockLen);
    drive.__updateResponseData(&reply);
    checkTaken(drive, earlier, blockCounts(block, canId), block, hookRuns);
    return 0;
}
