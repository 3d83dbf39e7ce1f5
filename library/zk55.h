#pragma once

#include <cstdint>
#include <functional>

#include "version.h"

namespace zelvik {

// The drive's control mode; it selects the command block of each cycle.
enum Zk55Mode_E : uint8_t {
    ZK55_MODE_IDLE = 0,
    ZK55_MODE_POSITION = 1,
    ZK55_MODE_VELOCITY = 2,
    ZK55_MODE_IMPEDANCE = 3,
    ZK55_MODE_IMPEDANCE_4 = 4,
    ZK55_MODE_5 = 5,
    ZK55_MODE_6 = 6,
    ZK55_MODE_POSITION_7 = 7,
    ZK55_MODE_VELOCITY_8 = 8,
};

// Blocks travel inside the update frame at odd offsets, so they are packed
// and every access stays byte-aligned.
#pragma pack(push, 1)
struct StdZk55CommandFrame_t {
    uint16_t canId;
    uint8_t length;
    uint8_t data[32];
    uint8_t spare;
};

struct StdZk55ResponseFrame_t {
    uint16_t canId;
    uint8_t length;
    uint8_t data[32];
    uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(StdZk55CommandFrame_t) == 36, "a command block is 36 bytes");
static_assert(sizeof(StdZk55ResponseFrame_t) == 36, "a reply block is 36 bytes");

// The drive's diagnostic registers as last read, each as wide as its value.
struct Zk55RegisterMirror_t {
    version_ut firmwareVersion;
    uint8_t reg803;
    uint32_t reg800;
    char reg801[8];
    uint8_t reg804;
    float reg1B;
    float reg1C;
    uint16_t status;
    float reg806;
    float reg807;
    float reg23;
    float reg24;
    float reg100, reg101, reg102, reg103, reg104, reg105;
    uint32_t reg809, reg80A, reg80B, reg80C, reg80D, reg80E;
    uint32_t reg810;
    float shuntResistance;
    char reg10[24];
    uint32_t canDataRate;
    uint16_t canWatchdog;
    uint8_t canTermination;
    uint32_t reg11;
    uint16_t reg1D;
    uint8_t motorCalibrationMode;
    float reg12;
    float currentLimit;
    float reg17;
    uint8_t reg20;
    uint8_t reg25;
    uint8_t outputEncoderCalibrationMode;
    float reg21;
    uint16_t torqueBandwidth;
    uint32_t reg22;
    float reg19;
    float reg1A;
    uint8_t reg808;
    float positionLimit110;
    float positionLimit111;
    float motionLimit114;
    float motionLimit115;
    float motionLimit112;
    float motionLimit113;
    float accelerationControl121;
    float accelerationControl122;
    float accelerationControl120;
    float accelerationControl123;
    uint8_t reg160;
};

// One drive registered with an adapter object, kept by value in its list.
// It has no lock: while the update loop runs, the loop threads and the
// caller's thread reach it only under the adapter object's drivesMutex.
// The transmitter builds the command block, the thread that takes the
// update reply writes the state; the hooks run on those threads.
class Zk55 {
public:
    struct State {
        float reg63;
        float reg62;
        float reg64;
        float reg24;
        float reg23;
        uint8_t reg807;
        uint16_t status;
    };

    explicit Zk55(unsigned short canId);

    void setPositionControllerParams(float p0, float p1, float p2, float p3);
    void setVelocityControllerParams(float p0, float p1, float p2, float p3);
    void setImpedanceControllerParams(float p0, float p1);
    void setMaxTorque(float value);
    void setProfileVelocity(float value);
    void setProfileAcceleration(float value);

    // For the adapter object only.
    void __setControlMode(Zk55Mode_E mode);
    void __updateCommandFrame();
    void __updateResponseData(StdZk55ResponseFrame_t* block);
    void __updateResponseData(const State& newState);

    void packPositionFrame();
    void packVelocityFrame();
    void packImpedanceFrame();
    void packMotionTargetsFrame();
    static void emptyCallback();

    uint16_t canId;
    Zk55Mode_E controlMode = ZK55_MODE_IDLE;
    State state{};
    float positionTarget = 0;
    float velocityTarget = 0;
    float torqueTarget = 0;
    float maxTorque = 0;
    float profileVelocity = 0;
    float profileAcceleration = 0;
    float velocityControllerParams[4] = {};
    float positionControllerParams[4] = {};
    float impedanceControllerParams[2] = {};
    bool maxTorqueSet = false;
    bool profileVelocitySet = false;
    bool profileAccelerationSet = false;
    bool regulatorsAdjusted = false;
    bool velocityRegulatorAdjusted = false;
    uint8_t velocityModeBit15 = 0;
    uint8_t positionModeBit15 = 0;
    StdZk55CommandFrame_t commandFrame{};
    Zk55RegisterMirror_t registerMirror{};
    // An empty wrapper installed by a caller counts as "do nothing".
    std::function<void()> commandHook = emptyCallback;
    std::function<void()> responseHook = emptyCallback;

private:
    void writeBlock(uint8_t length, uint8_t frameId, const float (&values)[6]);
    float limitOrUnset(float value, bool set) const;
    static void run(const std::function<void()>& hook);
};

}  // namespace zelvik
