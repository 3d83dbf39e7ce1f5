#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "zk55.h"

namespace zelvik {

class Register;

// Discards everything: get and put areas are never set, so the base's
// overflow refuses every character. It keeps no state, so any number of
// streams and threads may write through the one instance.
class mystreambuf : public std::streambuf {};

extern mystreambuf nostreambuf;
// Each thread writes to a discarding stream of its own, so concurrent silent
// messages never touch shared stream state.
extern thread_local std::ostream nocout;
extern const std::string statusOK;
extern const std::string statusFAIL;

// Byte 0 first on every wire; as one little-endian word it orders versions
// by major, minor, revision, then the tag's character code.
struct version_ut {
    char tag;
    uint8_t revision;
    uint8_t minor;
    uint8_t major;

    uint32_t word() const {
        return static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16 |
               static_cast<uint32_t>(revision) << 8 | static_cast<uint8_t>(tag);
    }
};
static_assert(sizeof(version_ut) == 4, "the version travels as four bytes");

std::string getVersionString(const version_ut& version);
// Microseconds since the epoch of the wall clock.
uint64_t getTimestamp();

enum SkeldaBaudrate_E : uint8_t { BAUD_1M = 1, BAUD_2M = 2, BAUD_5M = 5, BAUD_8M = 8 };

enum BusFrameId_t : uint8_t {
    BUS_FRAME_PING = 1,
    BUS_FRAME_CONFIG_BAUDRATE = 2,
    BUS_FRAME_ADD_DRIVE = 3,
    BUS_FRAME_GENERIC = 4,
    BUS_FRAME_BEGIN = 6,
    BUS_FRAME_END = 7,
    BUS_FRAME_UPDATE = 8,
    BUS_FRAME_RESET = 9,
};

enum LoopMode_E : int32_t { CONFIG = 0, UPDATE = 1 };

// The handle on one Skelda adapter. Constructed, used and destroyed on one
// caller thread at a time; `instances` has no lock for that reason.
// While the update loop runs, its threads and the caller share the drive
// objects under drivesMutex and the atomic fields without a lock; no other
// adapter frame may be exchanged then.
class Skelda {
public:
    Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, BusType_E busType, std::string path);
    Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, std::shared_ptr<Bus> bus);
    ~Skelda();
    Skelda(const Skelda&) = delete;
    Skelda& operator=(const Skelda&) = delete;

    virtual std::shared_ptr<Bus> createSpi();
    virtual std::shared_ptr<Bus> createUart();
    virtual std::shared_ptr<Bus> createUsb(std::string vendor, std::string product,
                                           std::vector<unsigned long> idsInUse);

    // Reads nothing of an object but `instances`, so the delegating
    // constructor may call it before the object exists.
    static std::shared_ptr<Bus> makeBus(BusType_E busType, std::string path);
    bool configSkeldaBaudrate(SkeldaBaudrate_E canBaudrate, bool printVersionInfo);
    std::vector<unsigned short> ping(SkeldaBaudrate_E canBaudrate);
    std::vector<unsigned short> ping();

    // commandLen 1..128; the answer is then read in bus->getRxBuffer(0).
    bool sendBusFrame(BusFrameId_t frameId, unsigned int timeoutMs, char* payload,
                      unsigned int commandLen, unsigned int responseLen);
    // msgLen 0..64; rxData must hold 64 bytes and is written only on success.
    bool sendGenericFDCanFrame(unsigned short canId, int msgLen, const char* txData, char* rxData,
                               int timeoutMs);
    bool reset();
    bool inUpdateMode();
    unsigned long getDeviceId();
    void setVebose(bool verbose);
    SkeldaBaudrate_E getCurrentBaudrate();
    std::string getVersion();

    static std::vector<Skelda*> instances;

    static constexpr unsigned int maxBusFrameLen = 128;
    static constexpr int maxDrivePayloadLen = 64;

private:
    std::ostream& verboseStream();
    void announceReady();
    std::vector<unsigned short> idsOfPingAnswer();

    std::vector<Zk55> drives;
    std::shared_ptr<Register> registerCodec;
    version_ut minAdapterVersion{'r', 0, 2, 2};
    version_ut driveCompatVersion{'r', 0, 4, 2};
    std::thread receiverThread;
    std::thread transmitterThread;
    sem_t transmittedSignal;
    sem_t receivedSignal;
    bool verbose;
    LoopMode_E loopMode = CONFIG;
    std::shared_ptr<Bus> bus;
    std::atomic<bool> stopReceiver{false};
    std::atomic<bool> stopTransmitter{false};
    std::atomic<SkeldaBaudrate_E> canBaudrate;
    std::atomic<float> communicationFrequency{0.0f};
    std::atomic<uint32_t> transmitDelayUs{20};
    std::mutex drivesMutex;
};

}  // namespace zelvik
