#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zelvik {

class Skelda;

// First byte of every frame sent to a drive.
enum Zk55FrameId_E : uint8_t {
    DRIVE_FRAME_IDLE = 0x05,
    DRIVE_FRAME_POSITION_REGULATOR = 0x10,
    DRIVE_FRAME_VELOCITY_REGULATOR = 0x11,
    DRIVE_FRAME_IMPEDANCE = 0x12,
    DRIVE_FRAME_RESTART_TO_BOOTLOADER = 0x13,
    DRIVE_FRAME_MOTION_TARGETS = 0x14,
    DRIVE_FRAME_WRITE_REGISTER = 0x40,
    DRIVE_FRAME_READ_REGISTER = 0x41,
    DRIVE_FRAME_RESPONSE = 0xA0,
};

// Drive register ids. Registers without a known role are named by their id;
// any other id may be passed by value.
enum Zk55Reg_E : uint16_t {
    REG_CAN_ID = 0x001,
    REG_CAN_BAUDRATE = 0x002,
    REG_CAN_WATCHDOG = 0x003,
    REG_CAN_TERMINATION = 0x004,
    REG_TEXT_24 = 0x010,
    REG_CURRENT_LIMIT = 0x016,
    REG_TORQUE_BANDWIDTH = 0x018,
    REG_MOTOR_CALIBRATION_MODE = 0x01E,
    REG_023 = 0x023,
    REG_024 = 0x024,
    REG_OUTPUT_ENCODER_CALIBRATION_MODE = 0x026,
    REG_062 = 0x062,
    REG_063 = 0x063,
    REG_064 = 0x064,
    REG_SAVE = 0x080,
    REG_MAIN_ENCODER_TEST = 0x081,
    REG_OUTPUT_ENCODER_TEST = 0x082,
    REG_CALIBRATION = 0x083,
    REG_OUTPUT_ENCODER_CALIBRATION = 0x084,
    REG_TORQUE_BANDWIDTH_APPLY = 0x085,
    REG_RESET = 0x088,
    REG_CLEAR_WARNINGS = 0x089,
    REG_CLEAR_ERRORS = 0x08A,
    REG_BLINK = 0x08B,
    REG_ZERO_POSITION = 0x08C,
    REG_CAN_CONFIG_APPLY = 0x08D,
    REG_POSITION_LIMIT_LOW = 0x110,
    REG_POSITION_LIMIT_HIGH = 0x111,
    REG_CONTROL_MODE = 0x140,
    REG_ENABLE = 0x142,
    REG_SHUNT_RESISTANCE = 0x700,
    REG_TEXT_8 = 0x801,
    REG_FIRMWARE_VERSION = 0x802,
    REG_STATE = 0x805,
    REG_807 = 0x807,
};

// Builds register frames for one drive, sends them through the adapter
// object's generic CAN-FD exchange and takes values out of the reply.
// One frame under construction and one reply: used by the adapter object's
// caller thread only.
class Register {
public:
    static constexpr int frameSize = 64;

    explicit Register(Skelda* adapter);

    static int getType(uint16_t reg);
    static uint16_t getSize(uint16_t reg);

    // Throws the packaging text when the field does not fit the frame.
    uint32_t pack(uint16_t reg, char* value, char* dst);
    bool prepareFrame(Zk55FrameId_E frameId, Zk55Reg_E reg, char* value);
    bool prepare(uint16_t canId, Zk55FrameId_E frameId);
    template <typename T, typename... Pairs>
    bool prepare(uint16_t canId, Zk55FrameId_E frameId, Zk55Reg_E reg, T& value, Pairs&&... rest);

    uint32_t copy(char* dst, char* src, uint32_t size, uint32_t space);
    uint32_t unPack(uint16_t reg, char* dst, char* src);
    bool interpret(uint16_t canId);
    template <typename T, typename... Pairs>
    bool interpret(uint16_t canId, Zk55Reg_E reg, T& variable, Pairs&&... rest);

    template <typename T, typename... Pairs>
    bool read(uint16_t canId, Zk55Reg_E reg, T& variable, Pairs&&... rest);

private:
    static constexpr int largestValue = 24;

    bool appendFields(Zk55FrameId_E) { return true; }
    template <typename T, typename... Pairs>
    bool appendFields(Zk55FrameId_E frameId, Zk55Reg_E reg, T& value, Pairs&&... rest);
    bool unpackFields() { return true; }
    template <typename T, typename... Pairs>
    bool unpackFields(Zk55Reg_E reg, T& variable, Pairs&&... rest);

    Skelda* adapter;
    char regTxBuffer[frameSize];
    char regRxBuffer[frameSize];
    char* regTxCursor = nullptr;
    char* regRxCursor = nullptr;
};

// A value narrower than its register goes out zero-filled and is filled only
// as far as it reaches, so a caller's slip never touches memory beyond it.
template <typename T, typename... Pairs>
bool Register::appendFields(Zk55FrameId_E frameId, Zk55Reg_E reg, T& value, Pairs&&... rest) {
    static_assert(std::is_trivially_copyable<std::remove_const_t<T>>::value,
                  "register values travel as raw bytes");
    char widened[largestValue] = {};
    std::memcpy(widened, &value, sizeof(T) < largestValue ? sizeof(T) : largestValue);
    if (!prepareFrame(frameId, reg, widened)) {
        return false;
    }
    return appendFields(frameId, std::forward<Pairs>(rest)...);
}

template <typename T, typename... Pairs>
bool Register::unpackFields(Zk55Reg_E reg, T& variable, Pairs&&... rest) {
    static_assert(!std::is_const<T>::value, "a read needs a variable to fill");
    static_assert(std::is_trivially_copyable<T>::value, "register values travel as raw bytes");
    char value[largestValue];
    std::memcpy(value, &variable, sizeof(T) < largestValue ? sizeof(T) : largestValue);
    const uint32_t fieldLen = unPack(reg, value, regRxCursor);
    if (fieldLen == 0) {
        return false;
    }
    std::memcpy(&variable, value, sizeof(T) < largestValue ? sizeof(T) : largestValue);
    regRxCursor += fieldLen;
    return unpackFields(std::forward<Pairs>(rest)...);
}

template <typename T, typename... Pairs>
bool Register::prepare(uint16_t canId, Zk55FrameId_E frameId, Zk55Reg_E reg, T& value,
                       Pairs&&... rest) {
    if (!appendFields(frameId, reg, value, std::forward<Pairs>(rest)...)) {
        return false;
    }
    return prepare(canId, frameId);
}

template <typename T, typename... Pairs>
bool Register::interpret(uint16_t canId, Zk55Reg_E reg, T& variable, Pairs&&... rest) {
    if (regRxCursor == nullptr) {
        regRxCursor = regRxBuffer + 2;
    }
    if (!unpackFields(reg, variable, std::forward<Pairs>(rest)...)) {
        return false;
    }
    return interpret(canId);
}

template <typename T, typename... Pairs>
bool Register::read(uint16_t canId, Zk55Reg_E reg, T& variable, Pairs&&... rest) {
    if (!prepare(canId, DRIVE_FRAME_READ_REGISTER, reg, variable, rest...)) {
        return false;
    }
    return interpret(canId, reg, variable, std::forward<Pairs>(rest)...);
}

}  // namespace zelvik
