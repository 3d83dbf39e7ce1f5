// The adapter's answer to every adapter frame but the update frame: the
// first input byte picks the frame, the rest is the answer.

#include <cstring>

#include "answerBus.h"

using namespace fuzz_support;

namespace {

// Each bus frame is fuzzed here. One further kind, after these, selects the generic frame.
const zelvik::BusFrameId_t busFrames[] = {
    zelvik::BUS_FRAME_PING,      zelvik::BUS_FRAME_CONFIG_BAUDRATE,
    zelvik::BUS_FRAME_ADD_DRIVE, zelvik::BUS_FRAME_BEGIN,
    zelvik::BUS_FRAME_END,       zelvik::BUS_FRAME_RESET,
};
// With six bus frames, kinds is 7, so input byte 13 gives 13 % 7 = 6 and selects the generic
// frame.
constexpr size_t kinds = sizeof busFrames / sizeof busFrames[0] + 1;

constexpr size_t driveAnswerSpace = 64;
// Sixteen canary bytes behind the 64-byte drive space catch any write past the drive's answer.
constexpr size_t canarySpace = 16;
constexpr uint8_t canary = 0xA5;

// Echo and status 1, or a first byte 1 (the ping answer has no status).
void checkBusFrame(zelvik::Skelda& adapter, zelvik::BusFrameId_t frameId, const Bytes& answer) {
    const bool accepted = adapter.sendBusFrame(frameId, 10, nullptr, 2, 6);
    // An answer is expected to be accepted when it starts with 1, or with the frame's echo
    // followed by status 1. An empty answer is always refused.
    const bool expected =
        !answer.empty() && (answer[0] == 1 || (answer[0] == frameId && byteAt(answer, 1) == 1));
    require(accepted == expected, "a bus frame's answer is accepted by its echo and status only");
}

void checkGenericFrame(zelvik::Skelda& adapter, const Bytes& answer) {
    const char payload[2] = {0x13, 0x00};
    uint8_t rx[driveAnswerSpace + canarySpace];
    std::memset(rx, canary, sizeof rx);
    const bool accepted = adapter.sendGenericFDCanFrame(0x0A, sizeof payload, payload,
                                                        reinterpret_cast<char*>(rx), 100);
    require(accepted == genericAnswerAccepted(answer),
            "a generic answer is accepted by its rules only");
    // Only the drive's part is handed back, meaning the answer minus its echo and status bytes.
    const size_t copied = accepted ? answer.size() - 2 : 0;
    if (accepted) {
        require(std::memcmp(rx, answer.data() + 2, copied) == 0,
                "the drive's answer is handed back whole");
    }
    // Every byte after the copied part must still hold the canary.
    for (size_t i = copied; i < sizeof rx; ++i) {
        require(rx[i] == canary, "nothing is written past the drive's answer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzAdapter& fuzz = fuzzAdapter();
    // Forgetting the fixed answers lets the fuzz bytes answer every frame, including the reset and
    // the rate frame.
    fuzz.bus->forgetFixedAnswers();
    fuzz.bus->answerOthers(data + 1, size - 1);
    // The answer is clipped to rxClearedSize, the same amount the bus copies into its receive
    // buffer.
    const Bytes answer(data + 1, data + 1 + std::min<size_t>(size - 1, zelvik::Bus::rxClearedSize));
    const size_t kind = data[0] % kinds;
    if (kind < kinds - 1) {
        checkBusFrame(*fuzz.adapter, busFrames[kind], answer);
    } else {
        checkGenericFrame(*fuzz.adapter, answer);
    }
    return 0;
}
