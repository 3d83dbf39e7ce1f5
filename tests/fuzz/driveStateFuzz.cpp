// The drive's reply to the state read, as the drive object's state takes it.
// The input is the reply (the adapter's answer behind its echo and status):
// two header bytes, then registers 0x063, 0x062, 0x064, 0x024, 0x023 and
// 0x807, each a 2-byte id and a 4-byte float, and 0x805, a 2-byte id and a
// 16-bit word. The float of 0x807 becomes one byte.

#include <cmath>
#include <cstring>

#include "answerBus.h"

using namespace fuzz_support;

namespace {

constexpr unsigned short canId = 12;
constexpr size_t longestReply = 64;
// Behind the adapter's echo and status and the reply's header, each value
// behind its register's id.
constexpr size_t firstValueAt = 2 + 2 + 2;
constexpr size_t fieldLen = 2 + 4;
constexpr size_t reg807At = firstValueAt + 5 * fieldLen;
constexpr size_t statusAt = firstValueAt + 6 * fieldLen;

uint32_t wordAt(const Bytes& answer, size_t at) {
    const uint8_t bytes[4] = {byteAt(answer, at), byteAt(answer, at + 1), byteAt(answer, at + 2),
                              byteAt(answer, at + 3)};
    return word32(bytes);
}

float floatAt(const Bytes& answer, size_t at) {
    const uint32_t bits = wordAt(answer, at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// NaN and every value up to 0 give 0, every value from 255 on gives 255,
// the others their whole part, the fraction dropped.
uint8_t byteFor(float value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= 255) return 255;
    uint8_t whole = 0;
    while (value >= whole + 1) ++whole;
    return whole;
}

zelvik::Zk55::State stateLeftBefore() {
    zelvik::Zk55::State state;
    state.reg63 = state.reg62 = state.reg64 = state.reg24 = state.reg23 = -1.0f;
    state.reg807 = 0xA5;
    state.status = 0xA5A5;
    return state;
}

void checkFloats(const zelvik::Zk55::State& state, const Bytes& answer) {
    const float members[] = {state.reg63, state.reg62, state.reg64, state.reg24, state.reg23};
    for (size_t i = 0; i < 5; ++i) {
        require(bitsOf(members[i]) == wordAt(answer, firstValueAt + i * fieldLen),
                "each float comes from its field, bit for bit, or is zero");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzAdapter& fuzz = fuzzAdapter();
    const Bytes answer = answerCarrying(zelvik::BUS_FRAME_GENERIC, data, size);
    fuzz.bus->answerOthers(answer.data(), answer.size());
    zelvik::Zk55 drive(canId);
    drive.state = stateLeftBefore();

    fuzz.adapter->updateZk55State(drive);

    const zelvik::Zk55::State& state = drive.state;
    if (size > longestReply) {
        checkFloats(state, {});
        require(state.reg807 == 0 && state.status == 0, "a refused reply gives zeros");
        return 0;
    }
    checkFloats(state, answer);
    require(state.reg807 == byteFor(floatAt(answer, reg807At)),
            "register 0x807 becomes its byte by the rule");
    require(state.status == (byteAt(answer, statusAt) | byteAt(answer, statusAt + 1) << 8),
            "the status word comes from its field");
    return 0;
}
