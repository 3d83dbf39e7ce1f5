#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "version.h"
#include "zk55.h"

namespace zelvik {

class ExchangeHandOver;
class Register;
// Defined with the register codec.
enum Zk55Reg_E : uint16_t;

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
// While the update loop runs (begin to end):
// - the transmitter thread builds and sends the update frames, reading the
//   drive objects under drivesMutex; over SPI it also takes the replies;
// - the receiver thread (USB and UART) takes the replies into the drive
//   objects under drivesMutex;
// - the caller's thread may touch a listed drive object only while it holds
//   lockDrives(); an adapter frame it exchanges waits for the cycle in
//   flight and holds the next one back (ExchangeHandOver);
// - the stop flags, canBaudrate, communicationFrequency and transmitDelayUs
//   are atomics; loopMode and the drive list belong to the caller's thread.
class Skelda {
public:
    Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, BusType_E busType, std::string path);
    Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, std::shared_ptr<Bus> transport);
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
    // True once the adapter's device has gone (unplugged): nothing sent to
    // it can be answered any more.
    bool adapterLost();
    // Spelled so since the first release; callers use this name.
    void setVebose(bool verbose);
    SkeldaBaudrate_E getCurrentBaudrate();
    std::string getVersion();

    // The drive list: it only grows, and only outside the update loop. A
    // reference into it holds until the next successful addZk55.
    bool addZk55(unsigned short canId, bool printFailure);
    Zk55& getZk55FromList(unsigned short canId);
    void updateZk55State(Zk55& drive);
    bool checkZk55ForBaudrate(unsigned short canId);

    // One register write frame each; all but configZk55Can refuse while the
    // update loop runs.
    bool configZk55Can(unsigned short canId, unsigned short newId, SkeldaBaudrate_E newBaud,
                       uint32_t newTimeout, bool termination);
    bool configZk55SetCurrentLimit(unsigned short canId, float currentLimit);
    bool configZk55TorqueBandwidth(unsigned short canId, unsigned short bandwidth);
    bool controlZk55Mode(unsigned short canId, Zk55Mode_E mode);
    bool controlZk55Mode(Zk55& drive, Zk55Mode_E mode);
    bool controlZk55Enable(unsigned short canId, bool enable);
    bool controlZk55Enable(Zk55& drive, bool enable);
    bool setupZk55ClearErrors(unsigned short canId);
    bool setupZk55ClearWarnings(unsigned short canId);
    bool executeCommand(unsigned short canId, Zk55Reg_E reg, const char* failMsg,
                        const char* successMsg);
    bool configZk55Save(unsigned short canId);
    bool setupZk55TestMainEncoder(unsigned short canId);
    bool setupZk55TestOutputEncoder(unsigned short canId);
    bool setupZk55Calibration(unsigned short canId);
    bool setupZk55CalibrationOutput(unsigned short canId);
    bool setupZk55PerformReset(unsigned short canId);
    bool configZk55Blink(unsigned short canId);
    bool controlZk55SetEncoderZero(unsigned short canId);
    bool controlZk55SetEncoderZero(Zk55& drive);

    // Reads the drive's diagnostic registers into its registerMirror.
    bool setupZk55DiagnosticExtended(unsigned short canId);

    // The update loop.
    bool begin();
    bool end();
    void setTransmitDelayUs(unsigned int delayUs);
    int getActualCommunicationFrequency();
    // Held by the caller around every access to a listed drive object while
    // the loop runs.
    std::unique_lock<std::mutex> lockDrives();

    static std::vector<Skelda*> instances;

    static constexpr unsigned int maxBusFrameLen = 128;
    static constexpr int maxDrivePayloadLen = 64;

private:
    std::ostream& verboseStream();
    void announceReady();
    std::vector<unsigned short> idsOfPingAnswer();
    bool reportOutcome(bool done, unsigned short canId, const char* failMsg,
                       const char* successMsg);
    template <typename... Pairs>
    bool writeWithOutcome(unsigned short canId, const char* failMsg, const char* successMsg,
                          Pairs&&... pairs);
    bool diagnosticFailed(unsigned short canId, const char* suffix);

    void transmit();
    void receive();
    void transmitNewStdFrame();
    void manageReceivedFrame();
    int updateFrameLength() const;
    bool replyInRxBuffer();
    void pauseForDrivesOnSpi();
    using LoopClock = std::chrono::steady_clock;
    void measureCycleRate(LoopClock::time_point& windowStart, unsigned& windowCount);
    void stopLoopThreads();
    void drainOutstandingUpdate();

    std::vector<Zk55> drives;
    std::shared_ptr<Register> registerCodec;
    version_ut minAdapterVersion{'r', 0, 2, 2};
    version_ut driveCompatVersion{'r', 0, 4, 2};
    std::thread receiverThread;
    std::thread transmitterThread;
    sem_t transmittedSignal;
    sem_t receivedSignal;
    // Read by the loop threads for their messages.
    std::atomic<bool> verbose;
    LoopMode_E loopMode = CONFIG;
    std::shared_ptr<Bus> bus;
    std::atomic<bool> stopReceiver{false};
    std::atomic<bool> stopTransmitter{false};
    std::atomic<SkeldaBaudrate_E> canBaudrate;
    std::atomic<float> communicationFrequency{0.0f};
    std::atomic<uint32_t> transmitDelayUs{20};
    std::mutex drivesMutex;
    // Set while an update frame sent over USB or UART waits for its answer,
    // so that end() reads a late answer before frame 7 rather than as its
    // answer.
    std::atomic<bool> updateOutstanding{false};
    // Keeps the caller's exchanges and the loop's cycles apart on the one
    // transport and its receive buffer.
    std::unique_ptr<ExchangeHandOver> handOver;
    // The transmitter's own: one update frame and room for the seal.
    char updateFrame[1 + sizeof(StdZk55CommandFrame_t) * 16 + 4] = {};
};

}  // namespace zelvik
