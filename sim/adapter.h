#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/drive.h"
#include "sim/frameLog.h"
#include "sim/timingModel.h"

namespace sim {

// A fault applied to the adapter's answers. It hits `count` answers from the
// `first` one on (1-based, counting only answers to `frameId` unless that is
// 0); count 0 hits every answer from `first` on.
struct AnswerFault {
    enum class Kind { Drop, Truncate, WrongEcho, WrongStatus, BadSeal, Delay, Twice };
    Kind kind = Kind::Drop;
    unsigned first = 1;
    unsigned count = 1;
    uint8_t frameId = 0;
    size_t length = 0;  // Truncate: bytes kept (seal included on sealed links)
    // Delay: the answer arrives this much later. Twice: its copy follows it
    // this much later.
    uint32_t delayUs = 0;
};

struct AdapterConfig {
    uint32_t version = versionWord(2, 4, 0, 'r');
    std::string serial = "SIM0001";
    uint8_t powerUpRate = 1;
};

// The simulated Skelda adapter and the drives on its CAN-FD bus. Every public
// operation takes the adapter's lock, so a transmitting and a receiving
// thread may use it at once; drive references handed out are for tests that
// look at them while no exchange runs (or under lock()).
class Adapter {
public:
    enum class Link { Raw, Sealed };

    struct Answer {
        std::vector<uint8_t> bytes;
        uint64_t delayUs = 0;                 // wire time and injected delay before it arrives
        std::optional<uint64_t> copyAfterUs;  // sent once more, this long after the first
    };

    explicit Adapter(AdapterConfig cfg = {});

    // One unsealed frame in, its unsealed answer out (nullopt: no answer).
    std::optional<std::vector<uint8_t>> handleFrame(const std::vector<uint8_t>& frame);
    // The same on a raw or CRC-sealed link, with its delay; logged.
    std::optional<Answer> exchange(const std::vector<uint8_t>& frame, Link link);

    Drive& addDrive(uint16_t canId, uint8_t rateMbps = 1,
                    uint32_t firmware = versionWord(2, 4, 0, 'r'));
    Drive& drive(size_t index);
    Drive* findDrive(uint16_t canId);
    size_t driveCount() const;

    void addFault(const AnswerFault& fault);
    void clearFaults();

    uint8_t rate() const;
    bool inUpdateMode() const;
    std::vector<uint16_t> registeredIds() const;
    unsigned framesReceived(uint8_t frameId) const;
    void setVersion(uint32_t word);
    uint32_t version() const;
    const std::string& serial() const { return config.serial; }

    FrameLog& log() { return frameLog; }
    TimingModel& timing() { return timingModel; }
    std::unique_lock<std::recursive_mutex> lock() {
        return std::unique_lock<std::recursive_mutex>(mutex);
    }

    static constexpr size_t genericAnswerSize = 66;
    static constexpr size_t pingAnswerSize = 33;
    static constexpr size_t maxDrives = 16;

private:
    struct ArmedFault {
        AnswerFault fault;
        unsigned seen = 0;
    };

    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& frame);
    std::vector<uint8_t> ping() const;
    std::vector<uint8_t> configRate(uint8_t requested);
    std::vector<uint8_t> addDriveToList(uint16_t canId);
    std::optional<std::vector<uint8_t>> generic(const std::vector<uint8_t>& frame);
    std::optional<std::vector<uint8_t>> update(const std::vector<uint8_t>& frame);
    std::vector<Drive*> drivesAnswering(uint16_t canId);
    std::vector<const AnswerFault*> faultsFor(uint8_t frameId);

    AdapterConfig config;
    uint8_t currentRate;
    bool updateMode = false;
    uint64_t busTimeUs = 0;  // CAN wire time of the frame being answered
    std::vector<uint16_t> registered;
    std::deque<Drive> drives;
    std::vector<ArmedFault> faults;
    std::map<uint8_t, unsigned> received;
    FrameLog frameLog;
    TimingModel timingModel;
    mutable std::recursive_mutex mutex;
};

}  // namespace sim
