/*
 * Runs a CAN adapter over USB, SPI or UART, together with the drives behind it. Adapter frames go
 * out through sendBusFrame and drive register frames through sendGenericFDCanFrame via the
 * Register codec, each under a CallerTurn. In config mode, drives are added and configured one
 * exchange at a time. begin switches the adapter to update mode: a transmitter thread sends every
 * listed drive's command block in one frame and, off SPI, a receiver thread reads the reply. Two
 * semaphores pace these threads, ExchangeHandOver keeps them apart from caller exchanges, and
 * drivesMutex guards drive state between the caller and the loop threads.
 */
#include "skelda.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "exchangeHandOver.h"
#include "register.h"
#include "spiDevice.h"
#include "uartDevice.h"
#include "usbDevice.h"

namespace zelvik {

namespace {

// Console and versions.
constexpr version_ut libraryVersion{'r', 4, 5, 3};

// Adapter frames.
constexpr int genericHeaderLen = 5;
// The generic answer is a two-byte header (frame id, status) followed by at most 64 drive bytes,
// which is the size of Register's reply buffer.
constexpr int genericAnswerLen = 66;
constexpr int answerHeaderLen = 2;
constexpr int sealLen = 4;
constexpr uint8_t statusSuccess = 1;

// Life cycle.
constexpr unsigned int resetTimeoutMs = 100;
constexpr unsigned int baudrateTimeoutMs = 50;
constexpr unsigned int baudrateAnswerLen = 6;
// Ping waits up to 2 s. Its answer is the frame id plus up to 16 two-byte ids, 1 + 32 = 33 bytes.
constexpr unsigned int pingTimeoutMs = 2000;
constexpr unsigned int pingAnswerLen = 33;
constexpr size_t maxPingIds = 16;
const char* const adapterVendor = "ZELVIK";
const char* const adapterProduct = "ZK_USB-TO-CAN";
constexpr auto settleAfterReset = std::chrono::microseconds(5000);
const char* const defaultSpiPath = "/dev/spidev0.0";
const char* const defaultUartPath = "/dev/ttyAMA0";

// Drive list.
constexpr size_t maxDrives = 16;
constexpr unsigned int addDriveTimeoutMs = 2;
constexpr unsigned int addDriveAnswerLen = 2;
// Above it, a ping answer means two drives share an id.
constexpr unsigned short highestValidId = 2000;

// Configuration and commands.
constexpr unsigned short lowestNewId = 10;
constexpr uint32_t bitsPerMbit = 1000000;
constexpr uint16_t enableWord = 39;
constexpr uint16_t disableWord = 64;

// Update loop.
constexpr unsigned int beginTimeoutMs = 10;
constexpr unsigned int endTimeoutMs = 100;
constexpr int updateTimeoutMs = 100;
constexpr uint32_t minTransmitDelayUs = 20;
constexpr unsigned cyclesPerWindow = 250;
constexpr double microsPerSecond = 1000000.0;
// Each listed drive adds one command block of this size to the update frame and gets one response
// block at the same offset in the answer.
constexpr int blockSize = static_cast<int>(sizeof(StdZk55CommandFrame_t));

// Compares the tag with bit 0x20 cleared, so a letter matches in either case; a release tag is
// left off the version string.
bool isReleaseTag(char tag) { return (static_cast<uint8_t>(tag) & ~0x20u) == 0x52; }

// What the adapter itself waits for a drive, derived from the host's wait.
uint8_t adapterTimeoutByte(int timeoutMs) {
    // Keeps the adapter's wait 3 ms below the host's, with 3 ms as the floor: 10 ms gives 7 and 2
    // ms gives 3. Bits above the low byte are dropped.
    const int adapterMs = timeoutMs <= 2 ? 3 : timeoutMs - 3;
    return static_cast<uint8_t>(adapterMs & 0xFF);
}

// Lets the diagnostic table name registers by bare id, including ids outside the enum.
constexpr Zk55Reg_E regId(uint16_t id) { return static_cast<Zk55Reg_E>(id); }

// The drive reports it as a float. NaN and values up to 0 give 0, values of 255 and more give
// 255, the others lose their fraction: a value outside a byte's range must not reach the cast.
uint8_t byteOfFloat(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(value);
}

// What the adapter needs per listed drive to pass one update cycle over CAN.
unsigned int spiPausePerDriveUs(SkeldaBaudrate_E rate) {
    // Example: four drives at BAUD_2M pause 4 × 450 = 1800 us after each SPI cycle. A rate not
    // listed here gives no pause.
    switch (rate) {
        case BAUD_1M:
            return 750;
        case BAUD_2M:
            return 450;
        case BAUD_5M:
            return 250;
        case BAUD_8M:
            return 200;
    }
    return 0;
}

void waitFor(sem_t& signal) {
    // Retries when a signal interrupts the wait; any other failure returns without taking the
    // semaphore.
    while (sem_wait(&signal) != 0 && errno == EINTR) {
    }
}

void pauseUs(uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The kernel's default slack of 50 us would stretch the loop's 20 us pause
// several times over. Only the loop's own threads ask for it.
void useFineTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

// The extended diagnostic read: one register read frame each, and what its
// failure line carries after the id. The drive answers these groups in one
// frame each; the order is the one the diagnostic tools expect.
struct DiagnosticRead {
    // Each entry reads its group into the drive's register mirror and returns the codec's outcome.
    bool (*read)(Register& codec, unsigned short canId, Zk55RegisterMirror_t& m);
    const char* failureSuffix;
};

// setupZk55DiagnosticExtended runs these in this order and stops at the first entry that fails. An
// empty suffix prints only the id.
const DiagnosticRead diagnosticReads[] = {
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x010), m.reg10, regId(0x800), m.reg800, regId(0x801),
                           m.reg801, regId(0x802), m.firmwareVersion, regId(0x01B), m.reg1B,
                           regId(0x01C), m.reg1C);
     },
     ""},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x016), m.currentLimit, regId(0x011), m.reg11, regId(0x012),
                           m.reg12, regId(0x017), m.reg17, regId(0x804), m.reg804, regId(0x003),
                           m.canWatchdog, regId(0x018), m.torqueBandwidth, regId(0x002),
                           m.canDataRate, regId(0x805), m.status, regId(0x806), m.reg806,
                           regId(0x01D), m.reg1D, regId(0x803), m.reg803);
     },
     ""},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x01A), m.reg1A, regId(0x019), m.reg19, regId(0x020), m.reg20,
                           regId(0x021), m.reg21, regId(0x022), m.reg22, regId(0x807), m.reg807,
                           regId(0x808), m.reg808, regId(0x004), m.canTermination, regId(0x024),
                           m.reg24, regId(0x023), m.reg23);
     },
     ""},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x025), m.reg25, regId(0x100), m.reg100, regId(0x101),
                           m.reg101, regId(0x102), m.reg102, regId(0x103), m.reg103, regId(0x104),
                           m.reg104, regId(0x105), m.reg105);
     },
     ""},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x809), m.reg809, regId(0x80A), m.reg80A, regId(0x80B),
                           m.reg80B, regId(0x80C), m.reg80C, regId(0x80D), m.reg80D, regId(0x80E),
                           m.reg80E, regId(0x810), m.reg810);
     },
     ""},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x026), m.outputEncoderCalibrationMode);
     },
     " while reading outputEncoderCalibrationMode register"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x01E), m.motorCalibrationMode);
     },
     " while reading motorCalibrationMode register"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x700), m.shuntResistance);
     },
     " while reading shuntResistance register"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x111), m.positionLimit111, regId(0x110), m.positionLimit110);
     },
     " while reading position limits registers"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x114), m.motionLimit114, regId(0x115), m.motionLimit115,
                           regId(0x112), m.motionLimit112, regId(0x113), m.motionLimit113);
     },
     " while reading motion limit registers"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x121), m.accelerationControl121, regId(0x122),
                           m.accelerationControl122, regId(0x123), m.accelerationControl123,
                           regId(0x120), m.accelerationControl120);
     },
     " while reading acceleration control data registers"},
    {[](Register& codec, unsigned short id, Zk55RegisterMirror_t& m) {
         return codec.read(id, regId(0x160), m.reg160);
     },
     ""},
};

}  // namespace

// -------- Console and versions ----------------------------------------------------------

mystreambuf nostreambuf;
// verboseStream returns this stream when verbose is off; thread_local gives each thread its own
// stream object.
thread_local std::ostream nocout(&nostreambuf);
const std::string statusOK = "  \x1b[1;32m[OK]\x1b[0m";
const std::string statusFAIL = "  \x1b[1;31m[FAILED]\x1b[0m";
// Each constructed adapter object is added here and its destructor removes it. makeBus reads the
// list to collect the ids of the USB adapters already built.
std::vector<Skelda*> Skelda::instances;

std::string getVersionString(const version_ut& version) {
    // Example: version 4.5.3 with tag 'b' gives "4.5.3.b".
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.revision);
    if (!isReleaseTag(version.tag)) {
        text += '.';
        text += version.tag;
    }
    return text;
}

uint64_t getTimestamp() {
    // Microseconds since the epoch on the wall clock, got by dividing nanoseconds by 1000; the
    // loop's rate uses the monotonic clock instead.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    return static_cast<uint64_t>(ns / 1000);
}

std::string Skelda::getVersion() { return getVersionString(libraryVersion); }

std::ostream& Skelda::verboseStream() {
    // The prefix goes out on each call, so every chained line starts with one tag; nothing is
    // printed when quiet.
    if (!verbose) {
        return nocout;
    }
    std::cout << "[SKELDA] ";
    return std::cout;
}

void Skelda::setVebose(bool verbose) { this->verbose = verbose; }

// -------- Adapter frames ----------------------------------------------------------------

bool Skelda::sendBusFrame(BusFrameId_t frameId, unsigned int timeoutMs, char* payload,
                          unsigned int commandLen, unsigned int responseLen) {
    // commandLen counts the frame id byte, so commandLen - 1 payload bytes follow it. Reset sends
    // 2 bytes: the id, then one zero byte.
    if (commandLen < 1 || commandLen > maxBusFrameLen) {
        return false;
    }
    // The turn is held through the send, the wait and the check, so the update loop cannot claim a
    // cycle and overwrite the receive buffer before the answer is read.
    ExchangeHandOver::CallerTurn turn(*handOver);
    // Zeroed, so a null payload sends zero bytes after the id.
    char frame[maxBusFrameLen + sealLen] = {};
    frame[0] = static_cast<char>(frameId);
    if (payload != nullptr) {
        std::memcpy(frame + 1, payload, commandLen - 1);
    }
    if (!bus->transmit(frame, static_cast<int>(commandLen), true, static_cast<int>(timeoutMs),
                       static_cast<int>(responseLen), true)) {
        return false;
    }
    // The first byte must echo the frame id, and the second must carry the success status.
    const auto* answer = reinterpret_cast<const uint8_t*>(bus->getRxBuffer(0));
    // A ping answer has no status byte, so any answer opening with 1 passes.
    return (answer[0] == frameId && answer[1] == statusSuccess) || answer[0] == BUS_FRAME_PING;
}

bool Skelda::sendGenericFDCanFrame(unsigned short canId, int msgLen, const char* txData,
                                   char* rxData, int timeoutMs) {
    // A msgLen of 0 sends the header only. Lengths above maxDrivePayloadLen are refused before
    // anything is sent.
    if (msgLen < 0 || msgLen > maxDrivePayloadLen) {
        return false;
    }
    ExchangeHandOver::CallerTurn turn(*handOver);
    // The header is the frame id, payload length, adapter timeout, CAN id low byte and CAN id high
    // byte, with the payload at byte 5. Example: CAN id 0x123 gives bytes 0x23 then 0x01.
    char frame[96] = {};
    frame[0] = static_cast<char>(BUS_FRAME_GENERIC);
    frame[1] = static_cast<char>(msgLen);
    frame[2] = static_cast<char>(adapterTimeoutByte(timeoutMs));
    frame[3] = static_cast<char>(canId & 0xFF);
    frame[4] = static_cast<char>(canId >> 8);
    if (msgLen > 0) {
        std::memcpy(frame + genericHeaderLen, txData, static_cast<size_t>(msgLen));
    }
    if (!bus->transmit(frame, msgLen + genericHeaderLen, true, timeoutMs, genericAnswerLen,
                       false)) {
        return false;
    }
    const auto* answer = reinterpret_cast<const uint8_t*>(bus->getRxBuffer(0));
    const int answerLen = bus->getBytesReceived();
    // Requires the echoed id, the success status and a length that leaves 0 to 64 payload bytes.
    // Only those bytes are copied, so rxData needs room for 64.
    if (answer[0] != BUS_FRAME_GENERIC || answer[1] != statusSuccess ||
        answerLen < answerHeaderLen || answerLen > genericAnswerLen) {
        return false;
    }
    std::memcpy(rxData, answer + answerHeaderLen, static_cast<size_t>(answerLen - answerHeaderLen));
    return true;
}

// -------- Life cycle --------------------------------------------------------------------

Skelda::Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, BusType_E busType, std::string path)
    : Skelda(canBaudrate, verbose, makeBus(busType, std::move(path))) {}

// The adapter is reset and given time to settle before the baudrate frame. If that frame fails,
// the constructor throws const char*.
Skelda::Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, std::shared_ptr<Bus> transport)
    : verbose(verbose),
      bus(std::move(transport)),
      canBaudrate(canBaudrate),
      handOver(std::make_unique<ExchangeHandOver>()) {
    verboseStream() << "Skelda library version: v" << getVersion() << std::endl;
    reset();
    std::this_thread::sleep_for(settleAfterReset);
    if (!configSkeldaBaudrate(canBaudrate, true)) {
        verboseStream() << "Failed to set up Skelda baudrate @"
                        << static_cast<unsigned>(canBaudrate) << "Mbps!" << statusFAIL << std::endl;
        throw "Failed to set up Skelda baudrate!";
    }
    announceReady();
    // The codec is made only once the adapter has answered, and the object joins instances last,
    // so a throw above never leaves it listed.
    registerCodec = std::make_shared<Register>(this);
    instances.push_back(this);
}

Skelda::~Skelda() {
    // A transport's fatal failure must not leave a destructor.
    try {
        // Joins the loop threads before their handles are destroyed; a std::thread that is still
        // joinable when destroyed terminates the program.
        if (inUpdateMode()) {
            end();
        }
    } catch (const char*) {
    }
    // Removed whatever the outcome, so makeBus never asks a destroyed adapter for its id.
    instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
}

void Skelda::announceReady() {
    // Only USB reports a device name and id.
    switch (bus->getType()) {
        case USB:
            verboseStream() << "Skelda at " << bus->getDeviceName() << ", ID: 0x" << std::hex
                            << getDeviceId() << std::dec << " ready (USB)" << std::endl;
            break;
        case SPI:
            verboseStream() << "Skelda ready (SPI)" << std::endl;
            break;
        case UART:
            verboseStream() << "Skelda ready (UART)" << std::endl;
            break;
    }
}

std::shared_ptr<Bus> Skelda::makeBus(BusType_E busType, std::string path) {
    switch (busType) {
        case SPI:
            // An empty path selects the default device node.
            return std::make_shared<SpiDevice>(path.empty() ? defaultSpiPath : path);
        case UART:
            return std::make_shared<UartDevice>(path.empty() ? defaultUartPath : path);
        case USB: {
            // The ids of every live adapter are passed to the new USB transport's constructor as
            // idsInUse.
            std::vector<unsigned long> idsInUse;
            idsInUse.reserve(instances.size());
            for (Skelda* adapter : instances) {
                idsInUse.push_back(adapter->getDeviceId());
            }
            return std::make_shared<UsbDevice>(adapterVendor, adapterProduct, idsInUse);
        }
        default:
            throw "Error wrong bus type specified!";
    }
}

// These build transports from the default paths or from the given USB identification, for the
// constructor that takes a ready transport.
std::shared_ptr<Bus> Skelda::createSpi() { return std::make_shared<SpiDevice>(defaultSpiPath); }

std::shared_ptr<Bus> Skelda::createUart() { return std::make_shared<UartDevice>(defaultUartPath); }

std::shared_ptr<Bus> Skelda::createUsb(std::string vendor, std::string product,
                                       std::vector<unsigned long> idsInUse) {
    return std::make_shared<UsbDevice>(vendor, product, idsInUse);
}

// Sends 2 bytes, the frame id and a zero byte, and expects a 2-byte answer.
bool Skelda::reset() { return sendBusFrame(BUS_FRAME_RESET, resetTimeoutMs, nullptr, 2, 2); }

bool Skelda::configSkeldaBaudrate(SkeldaBaudrate_E canBaudrate, bool printVersionInfo) {
    // The turn stays held after sendBusFrame returns, so the answer is still in the receive buffer
    // when the firmware version is copied from it.
    ExchangeHandOver::CallerTurn turn(*handOver);
    // Recorded before sending, whatever the outcome. getCurrentBaudrate and the SPI pause read
    // this value.
    this->canBaudrate = canBaudrate;
    char rate = static_cast<char>(canBaudrate);
    if (!sendBusFrame(BUS_FRAME_CONFIG_BAUDRATE, baudrateTimeoutMs, &rate, 2, baudrateAnswerLen)) {
        return false;
    }
    version_ut firmware;
    // The firmware version follows the answer's two-byte header.
    std::memcpy(&firmware, bus->getRxBuffer(2), sizeof firmware);
    if (!printVersionInfo) {
        return true;
    }
    // Versions are compared as whole words. An older adapter fails here only when version info is
    // printed; ping passes false.
    if (firmware.word() < minAdapterVersion.word()) {
        // Scripts and operators match this text as it stands, spelling included.
        verboseStream()
            << "Your Skelda device firmware seems to be out-dated. Please see the manual "
               "for intructions on how to update."
            << std::endl;
        return false;
    }
    verboseStream() << "Device firmware version: v" << getVersionString(firmware) << std::endl;
    return true;
}

std::vector<unsigned short> Skelda::ping() { return ping(canBaudrate); }

std::vector<unsigned short> Skelda::ping(SkeldaBaudrate_E canBaudrate) {
    // One turn spans the baudrate change, the ping and the reading of its answer, so no update
    // cycle can overwrite the ids first.
    ExchangeHandOver::CallerTurn turn(*handOver);
    if (!configSkeldaBaudrate(canBaudrate, false)) {
        return {};
    }
    verboseStream() << "Starting pinging drives at baudrate: " << static_cast<unsigned>(canBaudrate)
                    << "M" << std::endl;
    if (!sendBusFrame(BUS_FRAME_PING, pingTimeoutMs, nullptr, 2, pingAnswerLen)) {
        return {};
    }
    std::vector<unsigned short> ids = idsOfPingAnswer();
    if (ids.empty()) {
        verboseStream() << "No drives found." << std::endl;
        return {};
    }
    verboseStream() << "Found drives." << std::endl;
    for (size_t n = 0; n < ids.size(); ++n) {
        verboseStream() << n + 1 << ": ID = " << ids[n] << " (0x" << std::hex << ids[n] << std::dec
                        << ")" << std::endl;
        // Any id above 2000 empties the whole result, not just the bad entry.
        if (ids[n] > highestValidId) {
            verboseStream()
                << "Error! This ID is invalid! Probably two or more drives share same ID."
                << "Communication will most likely be broken until IDs are unique!" << statusFAIL
                << std::endl;
            return {};
        }
    }
    return ids;
}

// The transport zeroes its buffer before reading, so a short answer ends
// the list where it ends.
std::vector<unsigned short> Skelda::idsOfPingAnswer() {
    // Ids start after the frame id byte, two bytes each, low byte first. Example: bytes 0x0A 0x00
    // 0x0B 0x00 0x00 0x00 give 10 and 11. At most 16 ids are read, filling the 32 bytes after the
    // id.
    const auto* answer = reinterpret_cast<const uint8_t*>(bus->getRxBuffer(1));
    std::vector<unsigned short> ids;
    for (size_t n = 0; n < maxPingIds; ++n) {
        const auto id = static_cast<unsigned short>(answer[2 * n] | answer[2 * n + 1] << 8);
        if (id == 0) {
            break;
        }
        ids.push_back(id);
    }
    return ids;
}

bool Skelda::inUpdateMode() { return loopMode == UPDATE; }

unsigned long Skelda::getDeviceId() { return bus->getId(); }

bool Skelda::adapterLost() { return bus->deviceLost(); }

SkeldaBaudrate_E Skelda::getCurrentBaudrate() { return canBaudrate; }

// -------- Drive list --------------------------------------------------------------------

bool Skelda::addZk55(unsigned short canId, bool printFailure) {
    // The list changes only in config mode, because the update frame's layout follows it.
    if (inUpdateMode()) {
        return false;
    }
    // A drive that is already listed counts as success, and no frame is sent.
    for (const Zk55& drive : drives) {
        if (drive.canId == canId) {
            verboseStream() << "ZK55 with ID: " << canId << " is already on the update list."
                            << statusOK << std::endl;
            return true;
        }
    }
    if (drives.size() >= maxDrives) {
        verboseStream() << "Cannot add more than " << maxDrives << " ZK55s" << statusFAIL
                        << std::endl;
        return false;
    }
    // The id goes low byte first; commandLen is 3, the frame id plus these two bytes.
    char id[2] = {static_cast<char>(canId & 0xFF), static_cast<char>(canId >> 8)};
    if (!sendBusFrame(BUS_FRAME_ADD_DRIVE, addDriveTimeoutMs, id, 1 + sizeof id,
                      addDriveAnswerLen)) {
        if (printFailure) {
            verboseStream() << "Failed to add ZK55 with ID: " << canId << statusFAIL << std::endl;
        }
        return false;
    }
    version_ut firmware{};
    // A drive whose firmware version cannot be read is not listed.
    if (!registerCodec->read(canId, REG_FIRMWARE_VERSION, firmware)) {
        verboseStream() << "Unable to read ZK55's firmware version! Please check the ID, or "
                           "update the ZK55 with ZELVIK_CAN_Flasher."
                        << statusFAIL << std::endl;
        return false;
    }
    // Older firmware only warns, and the drive is still added. A higher major or minor version
    // also only warns.
    if (firmware.word() < driveCompatVersion.word()) {
        verboseStream() << "ZK55's firmware with ID: " << canId
                        << " is outdated. Please update it using ZELVIK_CAN_Flasher." << statusFAIL
                        << std::endl;
    } else if (firmware.major > driveCompatVersion.major ||
               firmware.minor > driveCompatVersion.minor) {
        verboseStream() << "ZK55's firmware with ID: " << canId
                        << " is a future version. Some features may not work as expected!"
                        << statusFAIL << std::endl;
    }
    verboseStream() << "Added ZK55 with ID: " << canId << statusOK << std::endl;
    // The new entry gets one state read at once.
    drives.push_back(Zk55(canId));
    updateZk55State(drives.back());
    return true;
}

Zk55& Skelda::getZk55FromList(unsigned short canId) {
    // Linear search by CAN id; an unknown id throws const char* instead of returning.
    for (Zk55& drive : drives) {
        if (drive.canId == canId) {
            return drive;
        }
    }
    throw "getZk55FromList(id): Id not found on the list!";
}

void Skelda::updateZk55State(Zk55& drive) {
    Zk55::State state{};
    float reg807 = 0;
    // One register read frame. Its outcome is not checked, and any field it does not fill keeps
    // its zero start.
    registerCodec->read(drive.canId, REG_063, state.reg63, REG_062, state.reg62, REG_064,
                        state.reg64, REG_024, state.reg24, REG_023, state.reg23, REG_807, reg807,
                        REG_STATE, state.status);
    state.reg807 = byteOfFloat(reg807);
    // The lock covers only the copy into the drive, which is the data the loop threads and
    // lockDrives holders also use.
    std::lock_guard<std::mutex> lock(drivesMutex);
    drive.__updateResponseData(state);
}

bool Skelda::checkZk55ForBaudrate(unsigned short canId) {
    // A drive that answers a status read at the current rate counts as present.
    uint16_t status = 0;
    return registerCodec->read(canId, REG_STATE, status);
}

// -------- Configuration and commands ----------------------------------------------------

bool Skelda::reportOutcome(bool done, unsigned short canId, const char* failMsg,
                           const char* successMsg) {
    if (done) {
        verboseStream() << successMsg << canId << statusOK << std::endl;
    } else {
        verboseStream() << failMsg << canId << statusFAIL << std::endl;
    }
    return done;
}

template <typename... Pairs>
bool Skelda::writeWithOutcome(unsigned short canId, const char* failMsg, const char* successMsg,
                              Pairs&&... pairs) {
    // Register writes are refused during update mode and reported with the failure text.
    if (inUpdateMode()) {
        return reportOutcome(false, canId, failMsg, successMsg);
    }
    const bool done =
        registerCodec->prepare(canId, DRIVE_FRAME_WRITE_REGISTER, std::forward<Pairs>(pairs)...);
    return reportOutcome(done, canId, failMsg, successMsg);
}

bool Skelda::configZk55Can(unsigned short canId, unsigned short newId, SkeldaBaudrate_E newBaud,
                           uint32_t newTimeout, bool termination) {
    // New ids must lie in [10, 2000].
    if (newId < lowestNewId || newId > highestValidId) {
        verboseStream()
            << "CAN config change failed, ID out of range! Please use a valid ID [10-2000]"
            << statusFAIL << std::endl;
        return false;
    }
    // The register holds 16 bits; a cut value would arm another watchdog
    // than the one reported.
    if (newTimeout > UINT16_MAX) {
        verboseStream() << "CAN config change failed, watchdog timeout out of range! Please use "
                           "a value [0-65535]ms"
                        << statusFAIL << std::endl;
        return false;
    }
    uint32_t id = newId;
    // Example: an enum value of 5 gives 5000000, which is printed below as 5Mbps.
    uint32_t rate = static_cast<uint32_t>(newBaud) * bitsPerMbit;
    auto timeout = static_cast<uint16_t>(newTimeout);
    uint8_t resistor = termination ? 1 : 0;
    uint8_t apply = 1;
    // One write frame: 2 header bytes plus the id, rate, watchdog, termination and apply fields of
    // 6, 6, 4, 3 and 3 bytes, 24 in all. Each variable's width matches its register's table size.
    if (!registerCodec->prepare(canId, DRIVE_FRAME_WRITE_REGISTER, REG_CAN_ID, id, REG_CAN_BAUDRATE,
                                rate, REG_CAN_WATCHDOG, timeout, REG_CAN_TERMINATION, resistor,
                                REG_CAN_CONFIG_APPLY, apply)) {
        verboseStream() << "CAN config change failed!" << statusFAIL << std::endl;
        return false;
    }
    verboseStream() << "Drive ID: " << canId << " was changed to ID: " << newId << std::endl;
    verboseStream() << "It's baudrate is now " << static_cast<unsigned>(newBaud) << "Mbps"
                    << std::endl;
    verboseStream() << "It's CAN timeout (watchdog) is now "
                    << (newTimeout != 0 ? std::to_string(newTimeout) + "ms" : "disabled")
                    << std::endl;
    verboseStream() << "It's CAN termination resistor is " << (termination ? "enabled" : "disabled")
                    << std::endl;
    verboseStream() << "CAN config change successful!" << statusOK << std::endl;
    return true;
}

bool Skelda::configZk55SetCurrentLimit(unsigned short canId, float currentLimit) {
    return writeWithOutcome(canId, "Setting new current limit failed at ID: ",
                            "Setting new current limit successful at ID: ", REG_CURRENT_LIMIT,
                            currentLimit);
}

bool Skelda::configZk55TorqueBandwidth(unsigned short canId, unsigned short bandwidth) {
    // Widths follow the table: the bandwidth register holds 2 bytes and its apply register holds
    // 1.
    uint16_t value = bandwidth;
    uint8_t apply = 1;
    // Scripts and operators match this text as it stands, spelling included.
    return writeWithOutcome(canId, "Bandwidth change failed at ID: ",
                            "Bandwidth succesfully changed at ID: ", REG_TORQUE_BANDWIDTH, value,
                            REG_TORQUE_BANDWIDTH_APPLY, apply);
}

bool Skelda::controlZk55Mode(unsigned short canId, Zk55Mode_E mode) {
    // Looked up first, so an unlisted id throws before anything is sent. The mode is cached on the
    // drive only after the write succeeds.
    Zk55& drive = getZk55FromList(canId);
    if (!writeWithOutcome(canId, "Setting control mode failed at ID: ",
                          "Setting control mode successful at ID: ", REG_CONTROL_MODE, mode)) {
        return false;
    }
    drive.__setControlMode(mode);
    return true;
}

bool Skelda::controlZk55Mode(Zk55& drive, Zk55Mode_E mode) {
    return controlZk55Mode(drive.canId, mode);
}

bool Skelda::controlZk55Enable(unsigned short canId, bool enable) {
    // The register takes a 16-bit word, with one fixed value for each direction.
    uint16_t value = enable ? enableWord : disableWord;
    return writeWithOutcome(
        canId, "Enabling/Disabling failed at ID: ",
        enable ? "Enabling successful at ID: " : "Disabling successful at ID: ", REG_ENABLE, value);
}

bool Skelda::controlZk55Enable(Zk55& drive, bool enable) {
    return controlZk55Enable(drive.canId, enable);
}

bool Skelda::setupZk55ClearErrors(unsigned short canId) {
    uint8_t one = 1;
    // In update mode this short-circuits, sending and printing nothing.
    return !inUpdateMode() &&
           registerCodec->prepare(canId, DRIVE_FRAME_WRITE_REGISTER, REG_CLEAR_ERRORS, one);
}

bool Skelda::setupZk55ClearWarnings(unsigned short canId) {
    uint8_t one = 1;
    return !inUpdateMode() &&
           registerCodec->prepare(canId, DRIVE_FRAME_WRITE_REGISTER, REG_CLEAR_WARNINGS, one);
}

bool Skelda::executeCommand(unsigned short canId, Zk55Reg_E reg, const char* failMsg,
                            const char* successMsg) {
    // Each command here writes 1 to a register that the table sizes at one byte.
    uint8_t one = 1;
    return writeWithOutcome(canId, failMsg, successMsg, reg, one);
}

bool Skelda::configZk55Save(unsigned short canId) {
    return executeCommand(canId, REG_SAVE,
                          "Saving in flash failed at ID: ", "Saving in flash successful at ID: ");
}

bool Skelda::setupZk55TestMainEncoder(unsigned short canId) {
    return executeCommand(canId, REG_MAIN_ENCODER_TEST, "Main encoder test failed at ID: ",
                          "Main encoder test in progress at ID: ");
}

bool Skelda::setupZk55TestOutputEncoder(unsigned short canId) {
    return executeCommand(canId, REG_OUTPUT_ENCODER_TEST, "Output encoder test failed at ID: ",
                          "Output encoder test in progress at ID: ");
}

bool Skelda::setupZk55Calibration(unsigned short canId) {
    return executeCommand(canId, REG_CALIBRATION,
                          "Starting calibration failed at ID: ", "Starting calibration at ID: ");
}

bool Skelda::setupZk55CalibrationOutput(unsigned short canId) {
    return executeCommand(canId, REG_OUTPUT_ENCODER_CALIBRATION,
                          "Starting output encoder calibration failed at ID: ",
                          "Starting output encoder calibration at ID: ");
}

bool Skelda::setupZk55PerformReset(unsigned short canId) {
    return executeCommand(canId, REG_RESET, "Reset failed at ID: ", "Reset in progress at ID: ");
}

bool Skelda::configZk55Blink(unsigned short canId) {
    // Scripts and operators match this text as it stands, spelling included.
    return executeCommand(canId, REG_BLINK, "Blinking failed at ID: ", "LEDs blining at ID:");
}

bool Skelda::controlZk55SetEncoderZero(unsigned short canId) {
    return executeCommand(canId, REG_ZERO_POSITION, "Setting new zero position failed at ID: ",
                          "Setting new zero position successful at ID: ");
}

bool Skelda::controlZk55SetEncoderZero(Zk55& drive) {
    return controlZk55SetEncoderZero(drive.canId);
}

// -------- Update loop -------------------------------------------------------------------

bool Skelda::begin() {
    if (inUpdateMode()) {
        verboseStream() << "Cannot run 'begin', already in update mode." << statusFAIL << std::endl;
        return false;
    }
    // The adapter must confirm the switch before any thread starts; on failure, nothing changes.
    if (!sendBusFrame(BUS_FRAME_BEGIN, beginTimeoutMs, nullptr, 2, 2)) {
        verboseStream() << "Failed to begin auto update loop mode" << statusFAIL << std::endl;
        return false;
    }
    // Scripts and operators match this text as it stands, spelling included.
    verboseStream() << "Beginnig auto update loop mode" << statusOK << std::endl;
    loopMode = UPDATE;
    stopReceiver = false;
    stopTransmitter = false;
    // Both semaphores restart at zero, so no wake-up carries over from a previous run.
    sem_init(&transmittedSignal, 0, 0);
    sem_init(&receivedSignal, 0, 0);
    // On SPI, one transfer both sends and reads, so the transmitter thread does both and no
    // receiver thread runs.
    if (bus->getType() != SPI) {
        receiverThread = std::thread(&Skelda::receive, this);
    }
    transmitterThread = std::thread(&Skelda::transmit, this);
    return true;
}

bool Skelda::end() {
    if (!inUpdateMode()) {
        return false;
    }
    // The transmitter stops first; this post wakes it if it is waiting for a received answer.
    stopTransmitter = true;
    sem_post(&receivedSignal);
    if (transmitterThread.joinable()) {
        transmitterThread.join();
    }
    // The receiver stops next, woken from its wait for a sent frame.
    stopReceiver = true;
    if (bus->getType() != SPI) {
        sem_post(&transmittedSignal);
        if (receiverThread.joinable()) {
            receiverThread.join();
        }
    }
    // Runs after both joins, so an answer that was sent but never read is taken now and is not
    // read as the end frame's answer.
    drainOutstandingUpdate();
    // A thread can stop with a cycle still claimed, for example a receiver that sees the stop
    // before reading. Releasing it lets the end frame's CallerTurn through instead of waiting
    // forever.
    handOver->releaseCycle();
    bus->flushReceiveBuffer();
    // The object returns to config mode only on the adapter's confirmation; otherwise it stays in
    // update mode.
    if (sendBusFrame(BUS_FRAME_END, endTimeoutMs, nullptr, 2, 2)) {
        loopMode = CONFIG;
    }
    // These writes are refused while still in update mode, so drives are disabled only after a
    // confirmed end.
    for (Zk55& drive : drives) {
        controlZk55Enable(drive, false);
    }
    verboseStream() << "Ending auto update loop mode" << (inUpdateMode() ? statusFAIL : statusOK)
                    << std::endl;
    return !inUpdateMode();
}

void Skelda::setTransmitDelayUs(unsigned int delayUs) {
    // The delay is at least 20 us: 5 becomes 20, and 100 stays 100.
    transmitDelayUs = std::max<uint32_t>(delayUs, minTransmitDelayUs);
}

int Skelda::getActualCommunicationFrequency() {
    // The latest measured cycles per second, with the fraction truncated.
    return static_cast<int>(communicationFrequency.load());
}

std::unique_lock<std::mutex> Skelda::lockDrives() {
    // Callers hold this lock while reading drive data; it is the same mutex the loop threads take
    // to fill and read the drives.
    return std::unique_lock<std::mutex>(drivesMutex);
}

// Example: three drives give 1 + 3 * blockSize bytes, the frame id followed by one block per drive
// in list order.
int Skelda::updateFrameLength() const { return 1 + blockSize * static_cast<int>(drives.size()); }

bool Skelda::replyInRxBuffer() {
    // Only an answer that opens with the update frame id is unpacked.
    return static_cast<uint8_t>(*bus->getRxBuffer(0)) == BUS_FRAME_UPDATE;
}

void Skelda::transmitNewStdFrame() {
    updateFrame[0] = static_cast<char>(BUS_FRAME_UPDATE);
    {
        // Each drive's current command is copied under the lock, in list order.
        std::lock_guard<std::mutex> lock(drivesMutex);
        char* block = updateFrame + 1;
        for (Zk55& drive : drives) {
            drive.__updateCommandFrame();
            std::memcpy(block, &drive.commandFrame, blockSize);
            block += blockSize;
        }
    }
    const int length = updateFrameLength();
    // The drives lock is released before this call, because claimCycle may wait for caller
    // exchanges. From here until releaseCycle, the receive buffer belongs to this cycle.
    handOver->claimCycle();
    if (bus->getType() == SPI) {
        // SPI reads the answer in the same transfer, at the frame's own length.
        bus->transfer(updateFrame, length, length);
    } else {
        // Does not wait for the answer; the receiver thread reads it.
        bus->transmit(updateFrame, length, false, updateTimeoutMs, length, true);
    }
}

void Skelda::manageReceivedFrame() {
    std::lock_guard<std::mutex> lock(drivesMutex);
    for (size_t i = 0; i < drives.size(); ++i) {
        // Block i sits at 1 + i * blockSize, matching the drive's block in the sent frame.
        char* block = bus->getRxBuffer(1 + blockSize * static_cast<int>(i));
        drives[i].__updateResponseData(reinterpret_cast<StdZk55ResponseFrame_t*>(block));
    }
}

void Skelda::pauseForDrivesOnSpi() {
    pauseUs(static_cast<uint64_t>(drives.size()) * spiPausePerDriveUs(canBaudrate));
}

// A window of 250 whole cycles, on the monotonic clock so that a step of the
// wall clock cannot distort the rate.
void Skelda::measureCycleRate(LoopClock::time_point& windowStart, unsigned& windowCount) {
    // Counts cycles and measures only at every 250th. Example: 250 cycles in 250000 us give 250 /
    // 250000 * 1000000 = 1000 per second.
    if (++windowCount < cyclesPerWindow) {
        return;
    }
    const LoopClock::time_point now = LoopClock::now();
    const double windowUs = std::chrono::duration<double, std::micro>(now - windowStart).count();
    // A zero-length window would divide by zero, so the old rate is kept instead.
    if (windowUs > 0) {
        communicationFrequency = static_cast<float>(cyclesPerWindow / windowUs * microsPerSecond);
    }
    windowCount = 0;
    windowStart = LoopClock::now();
}

// The threads may stop between sending a frame and reading its answer.
void Skelda::drainOutstandingUpdate() {
    // exchange clears the flag as it tests it, so a second call reads nothing.
    if (updateOutstanding.exchange(false)) {
        bus->receive(updateFrameLength(), updateTimeoutMs, true, false);
    }
}

// Ends both loop threads as a missing answer does; end() still joins them.
void Skelda::stopLoopThreads() {
    stopReceiver = true;
    stopTransmitter = true;
    // Only the transmitter is woken here; the receiver's wake-up comes from the caller where
    // needed.
    sem_post(&receivedSignal);
}

void Skelda::transmit() {
    useFineTimerSlack();
    const bool spi = bus->getType() == SPI;
    LoopClock::time_point windowStart = LoopClock::now();
    unsigned windowCount = 0;
    try {
        while (!stopTransmitter) {
            transmitNewStdFrame();
            if (spi) {
                if (replyInRxBuffer()) {
                    manageReceivedFrame();
                }
                handOver->releaseCycle();
                pauseForDrivesOnSpi();
            } else {
                // Set before the receiver is woken, so that end() can tell an answer is still
                // unread.
                updateOutstanding = true;
                sem_post(&transmittedSignal);
                // Waits until the receiver has the answer. The receiver posts before unpacking, so
                // the pause below overlaps the unpack.
                waitFor(receivedSignal);
            }
            // The next frame still waits in claimCycle until the previous cycle is released.
            pauseUs(transmitDelayUs);
            // A stop during the pause skips the rate measurement.
            if (stopTransmitter) {
                break;
            }
            measureCycleRate(windowStart, windowCount);
        }
    } catch (const char* text) {
        // The transport may throw after claimCycle; releasing the cycle keeps end()'s frames from
        // waiting on that claim.
        handOver->releaseCycle();
        verboseStream() << text << statusFAIL << std::endl;
        stopLoopThreads();
        if (!spi) {
            // Wakes the receiver so that it sees the stop and exits.
            sem_post(&transmittedSignal);
        }
    }
}

void Skelda::receive() {
    useFineTimerSlack();
    // Computed once, because the drive list cannot change in update mode.
    const int length = updateFrameLength();
    // If stopReceiver is already set here, the loop ended before this thread ran.
    if (stopReceiver) {
        return;
    }
    for (;;) {
        waitFor(transmittedSignal);
        if (stopReceiver) {
            break;
        }
        const bool received = bus->receive(length, updateTimeoutMs, true, true);
        // Cleared whether or not the answer came, so end() does not read it again.
        updateOutstanding = false;
        if (!received) {
            // A missing answer ends the loop: the cycle is released and, after the loop, both
            // threads are stopped.
            handOver->releaseCycle();
            if (!stopReceiver) {
                verboseStream() << "Did not receive response from Skelda!" << statusFAIL
                                << std::endl;
            }
            break;
        }
        // Posted before unpacking, so the transmitter's pause overlaps the unpack.
        sem_post(&receivedSignal);
        if (replyInRxBuffer()) {
            manageReceivedFrame();
        }
        // Released only after unpacking, so the next update frame cannot overwrite this answer.
        handOver->releaseCycle();
        if (stopReceiver) {
            return;
        }
    }
    // Reached after a failed receive or a stop seen on waking; it wakes the transmitter so it
    // stops too.
    stopLoopThreads();
}

// -------- Extended diagnostics ----------------------------------------------------------

bool Skelda::diagnosticFailed(unsigned short canId, const char* suffix) {
    verboseStream() << "Extended diagnostic failed at ID: " << canId << suffix << std::endl;
    return false;
}

bool Skelda::setupZk55DiagnosticExtended(unsigned short canId) {
    // Looked up before the mode check, so an unlisted id throws even in update mode.
    Zk55RegisterMirror_t& mirror = getZk55FromList(canId).registerMirror;
    if (inUpdateMode()) {
        return diagnosticFailed(canId, "");
    }
    for (const DiagnosticRead& step : diagnosticReads) {
        // Each step is one read frame; the first failure stops the rest and names its step.
        if (!step.read(*registerCodec, canId, mirror)) {
            return diagnosticFailed(canId, step.failureSuffix);
        }
    }
    return true;
}

}  // namespace zelvik
