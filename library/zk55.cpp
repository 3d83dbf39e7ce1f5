/*
 * Turns a drive's mode and pending settings into the command frame sent each cycle, and unpacks
 * matching reply frames into its state. The setters only store values and raise flags.
 * __updateCommandFrame uses up a raised flag by sending a regulator frame for one cycle, then goes
 * back to the motion-targets frame. commandHook runs before every frame is built, and responseHook
 * runs only after a reply has been accepted.
 */
#include "zk55.h"

#include <cstring>

#include "register.h"

namespace zelvik {

namespace {

constexpr uint8_t idleLength = 2;
constexpr uint8_t regulatorLength = 32;
constexpr uint8_t motionTargetsLength = 28;
constexpr uint32_t unsetLimitBits = 0x7FC00000;
constexpr uint16_t bit15Shift = 15;

// Each mode group covers two enum members, and both members are treated alike when choosing a
// frame and when capturing bit 15.
bool isPositionMode(Zk55Mode_E mode) {
    return mode == ZK55_MODE_POSITION || mode == ZK55_MODE_POSITION_7;
}

bool isVelocityMode(Zk55Mode_E mode) {
    return mode == ZK55_MODE_VELOCITY || mode == ZK55_MODE_VELOCITY_8;
}

bool isImpedanceMode(Zk55Mode_E mode) {
    return mode == ZK55_MODE_IMPEDANCE || mode == ZK55_MODE_IMPEDANCE_4;
}

// memcpy copies the bit pattern into a float without breaking strict-aliasing rules.
float floatFromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

Zk55::Zk55(unsigned short canId) : canId(canId) { commandFrame.canId = canId; }

void Zk55::setPositionControllerParams(float p0, float p1, float p2, float p3) {
    positionControllerParams[0] = p0;
    positionControllerParams[1] = p1;
    positionControllerParams[2] = p2;
    positionControllerParams[3] = p3;
    // The impedance setter raises the same flag, so the kind of frame it triggers depends on
    // controlMode when the next frame is built.
    regulatorsAdjusted = true;
}

void Zk55::setVelocityControllerParams(float p0, float p1, float p2, float p3) {
    velocityControllerParams[0] = p0;
    velocityControllerParams[1] = p1;
    velocityControllerParams[2] = p2;
    velocityControllerParams[3] = p3;
    // This has its own flag, so a velocity regulator change waits behind a pending position
    // regulator frame rather than replacing it.
    velocityRegulatorAdjusted = true;
}

void Zk55::setImpedanceControllerParams(float p0, float p1) {
    impedanceControllerParams[0] = p0;
    impedanceControllerParams[1] = p1;
    regulatorsAdjusted = true;
}

void Zk55::setMaxTorque(float value) {
    maxTorque = value;
    maxTorqueSet = true;
}

void Zk55::setProfileVelocity(float value) {
    profileVelocity = value;
    profileVelocitySet = true;
}

void Zk55::setProfileAcceleration(float value) {
    profileAcceleration = value;
    profileAccelerationSet = true;
}

void Zk55::__setControlMode(Zk55Mode_E mode) { controlMode = mode; }

void Zk55::__updateCommandFrame() {
    run(commandHook);
    if (controlMode == ZK55_MODE_IDLE) {
        commandFrame.length = idleLength;
        commandFrame.data[0] = DRIVE_FRAME_IDLE;
        commandFrame.data[1] = 0;
        return;
    }
    // This test comes first, so a position mode with both flags raised sends the position
    // regulator frame this cycle and the velocity regulator frame the next.
    if (isPositionMode(controlMode) && regulatorsAdjusted) {
        packPositionFrame();
        regulatorsAdjusted = false;
        return;
    }
    if (isPositionMode(controlMode) || isVelocityMode(controlMode)) {
        if (velocityRegulatorAdjusted) {
            packVelocityFrame();
            velocityRegulatorAdjusted = false;
        } else {
            packMotionTargetsFrame();
        }
        return;
    }
    // Modes outside the idle, position, velocity and impedance groups leave the previous frame in
    // commandFrame, so it is sent again.
    if (isImpedanceMode(controlMode)) {
        if (regulatorsAdjusted) {
            packImpedanceFrame();
            regulatorsAdjusted = false;
        } else {
            packMotionTargetsFrame();
        }
    }
}

// A reply carrying another canId or another frame id is dropped before any field or hook is
// touched.
void Zk55::__updateResponseData(StdZk55ResponseFrame_t* block) {
    if (block->canId != canId || block->data[0] != DRIVE_FRAME_RESPONSE) {
        return;
    }
    const uint8_t* data = block->data;
    std::memcpy(&state.status, data + 1, sizeof state.status);
    state.reg807 = data[3];
    std::memcpy(&state.reg63, data + 4, sizeof(float));
    std::memcpy(&state.reg62, data + 8, sizeof(float));
    std::memcpy(&state.reg64, data + 12, sizeof(float));
    std::memcpy(&state.reg24, data + 16, sizeof(float));
    std::memcpy(&state.reg23, data + 20, sizeof(float));
    // Only bit 15 of status is kept, so status 0x8001 gives 1. It is stored under the current mode
    // group and discarded in every other mode.
    const auto bit15 = static_cast<uint8_t>(state.status >> bit15Shift);
    if (isPositionMode(controlMode)) {
        positionModeBit15 = bit15;
    } else if (isVelocityMode(controlMode)) {
        velocityModeBit15 = bit15;
    }
    run(responseHook);
}

// Replaces the whole state without running responseHook or capturing bit 15.
void Zk55::__updateResponseData(const State& newState) { state = newState; }

void Zk55::packPositionFrame() {
    writeBlock(regulatorLength, DRIVE_FRAME_POSITION_REGULATOR,
               {positionControllerParams[0], positionControllerParams[1],
                positionControllerParams[2], positionControllerParams[3],
                limitOrUnset(profileVelocity, profileVelocitySet), positionTarget});
}

void Zk55::packVelocityFrame() {
    writeBlock(
        regulatorLength, DRIVE_FRAME_VELOCITY_REGULATOR,
        {velocityControllerParams[0], velocityControllerParams[1], velocityControllerParams[2],
         velocityControllerParams[3], limitOrUnset(maxTorque, maxTorqueSet), velocityTarget});
}

void Zk55::packImpedanceFrame() {
    writeBlock(regulatorLength, DRIVE_FRAME_IMPEDANCE,
               {impedanceControllerParams[0], impedanceControllerParams[1], positionTarget,
                velocityTarget, torqueTarget, limitOrUnset(maxTorque, maxTorqueSet)});
}

void Zk55::packMotionTargetsFrame() {
    writeBlock(motionTargetsLength, DRIVE_FRAME_MOTION_TARGETS,
               {velocityTarget, positionTarget, torqueTarget, limitOrUnset(maxTorque, maxTorqueSet),
                limitOrUnset(profileVelocity, profileVelocitySet),
                limitOrUnset(profileAcceleration, profileAccelerationSet)});
}

void Zk55::emptyCallback() {}

// The six floats fill the 24 bytes after the two header bytes. The length field comes from the
// caller and is not computed from the values.
void Zk55::writeBlock(uint8_t length, uint8_t frameId, const float (&values)[6]) {
    commandFrame.length = length;
    commandFrame.data[0] = frameId;
    commandFrame.data[1] = 0;
    std::memcpy(commandFrame.data + 2, values, sizeof values);
}

// The drive reads the quiet NaN pattern as "limit not given".
float Zk55::limitOrUnset(float value, bool set) const {
    return set ? value : floatFromBits(unsetLimitBits);
}

// An empty std::function is skipped, because calling it would throw std::bad_function_call.
void Zk55::run(const std::function<void()>& hook) {
    if (hook) {
        hook();
    }
}

}  // namespace zelvik
