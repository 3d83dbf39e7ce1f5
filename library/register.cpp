/*
 * Encodes and decodes drive register frames. A table maps each register id to a type, and the type
 * fixes the field's byte size. prepareFrame appends id and value fields to regTxBuffer behind a
 * two-byte header. prepare sends the finished frame through the adapter's generic exchange into
 * regRxBuffer, and unPack takes values back out of that reply. A null regTxCursor means the next
 * field starts a new frame, and prepare resets it after sending.
 */
#include "register.h"

#include "skelda.h"

namespace zelvik {

namespace {

// An inclusive run of register ids that share one type; the type indexes sizeByType.
struct RegisterRange {
    uint16_t first;
    uint16_t last;
    int type;
};

// clang-format off
constexpr RegisterRange registerTable[] = {
    {0x001, 0x002, 5}, {0x003, 0x003, 3}, {0x004, 0x004, 1}, {0x010, 0x010, 8},
    {0x011, 0x011, 5}, {0x012, 0x017, 7}, {0x018, 0x018, 3}, {0x019, 0x01C, 7},
    {0x01D, 0x01D, 3}, {0x01E, 0x020, 1}, {0x021, 0x021, 7}, {0x022, 0x022, 5},
    {0x023, 0x024, 7}, {0x025, 0x026, 1}, {0x030, 0x032, 7}, {0x034, 0x034, 7},
    {0x040, 0x042, 7}, {0x044, 0x044, 7}, {0x050, 0x051, 7}, {0x062, 0x064, 7},
    {0x080, 0x085, 1}, {0x087, 0x08D, 1}, {0x100, 0x105, 7}, {0x110, 0x115, 7},
    {0x120, 0x125, 7}, {0x140, 0x141, 1}, {0x142, 0x142, 3}, {0x150, 0x152, 7},
    {0x160, 0x160, 1}, {0x161, 0x161, 3}, {0x600, 0x600, 1}, {0x700, 0x700, 7},
    {0x800, 0x800, 5}, {0x801, 0x801, 8}, {0x802, 0x802, 5}, {0x803, 0x804, 1},
    {0x805, 0x805, 3}, {0x806, 0x807, 7}, {0x808, 0x808, 1}, {0x809, 0x80E, 5},
    {0x810, 0x810, 5}, {0xEF00, 0xEF00, 5}, {0xEF01, 0xEF01, 7},
};
// clang-format on

constexpr uint16_t sizeByType[] = {0, 1, 1, 2, 2, 4, 4, 4, 0};

constexpr int sendTimeoutMs = 10;
constexpr int headerLen = 2;
constexpr int idLen = 2;

// Bytes from p to end, 0 when p lies outside [begin, end].
uint32_t spaceFrom(const char* p, const char* begin, const char* end) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    if (at < reinterpret_cast<uintptr_t>(begin) || at > reinterpret_cast<uintptr_t>(end)) {
        return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(end) - at);
}

}  // namespace

Register::Register(Skelda* adapter) : adapter(adapter) {}

// Linear search in which the first matching range wins; an id in no range gives type 0 and so size
// 0. Example: 0x013 falls in 0x012 to 0x017, which is type 7, so its field is 4 bytes.
int Register::getType(uint16_t reg) {
    for (const RegisterRange& range : registerTable) {
        if (reg >= range.first && reg <= range.last) {
            return range.type;
        }
    }
    return 0;
}

uint16_t Register::getSize(uint16_t reg) {
    // Both text registers carry type 8, whose table size is 0, so their sizes are given here
    // instead.
    if (reg == REG_TEXT_24) {
        return 24;
    }
    if (reg == REG_TEXT_8) {
        return 8;
    }
    return sizeByType[getType(reg)];
}

uint32_t Register::pack(uint16_t reg, char* value, char* dst) {
    const uint32_t size = getSize(reg);
    // A field needs its 2-byte id plus its value before the buffer end. At offset 60, a 4-byte
    // field needs 6 bytes but has only 4, so the cursor is cleared and the text is thrown.
    if (size + idLen > spaceFrom(dst, regTxBuffer, regTxBuffer + frameSize)) {
        regTxCursor = nullptr;
        throw "Error while packaging data. Make sure its size is not above 62 bytes. Remember to "
              "add 2 bytes per field (field ID).";
    }
    // The id goes out low byte first.
    dst[0] = static_cast<char>(reg & 0xFF);
    dst[1] = static_cast<char>(reg >> 8);
    if (value != nullptr) {
        std::memcpy(dst + idLen, value, size);
    } else {
        std::memset(dst + idLen, 0, size);
    }
    return size + idLen;
}

bool Register::prepareFrame(Zk55FrameId_E frameId, Zk55Reg_E reg, char* value) {
    // A null cursor starts a new frame: the buffer is zeroed, the frame id goes to byte 0, and
    // fields begin at byte 2.
    if (regTxCursor == nullptr) {
        std::memset(regTxBuffer, 0, sizeof regTxBuffer);
        regTxBuffer[0] = static_cast<char>(frameId);
        regTxCursor = regTxBuffer + headerLen;
    }
    // Read frames send zeros in place of values, and the cursor moves past both the id and the
    // value.
    regTxCursor += pack(reg, frameId == DRIVE_FRAME_READ_REGISTER ? nullptr : value, regTxCursor);
    return true;
}

bool Register::prepare(uint16_t canId, Zk55FrameId_E) {
    if (regTxCursor == nullptr) {
        return false;
    }
    // Example: one 4-byte field gives 2 + 2 + 4 = 8 bytes.
    const int frameLen = static_cast<int>(regTxCursor - regTxBuffer);
    // Cleared before the exchange, so a thrown communication failure also
    // leaves no frame pending.
    regTxCursor = nullptr;
    // A null reply cursor makes interpret start at byte 2 of the new reply.
    regRxCursor = nullptr;
    std::memset(regRxBuffer, 0, sizeof regRxBuffer);
    return adapter->sendGenericFDCanFrame(canId, frameLen, regTxBuffer, regRxBuffer, sendTimeoutMs);
}

uint32_t Register::copy(char* dst, char* src, uint32_t size, uint32_t space) {
    // A reply too short for the value returns 0, which stops the unpacking. Otherwise the return
    // skips both the id and the value.
    if (space < size) {
        return 0;
    }
    std::memcpy(dst, src, size);
    return size + idLen;
}

uint32_t Register::unPack(uint16_t reg, char* dst, char* src) {
    // The reply repeats each field's 2-byte id before its value.
    char* value = src + idLen;
    return copy(dst, value, getSize(reg), spaceFrom(value, regRxBuffer, regRxBuffer + frameSize));
}

// Ends the variadic recursion; there is nothing left to check.
bool Register::interpret(uint16_t) { return true; }

}  // namespace zelvik
