#include "skelda.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "register.h"
#include "spiDevice.h"
#include "uartDevice.h"
#include "usbDevice.h"

namespace zelvik {

mystreambuf nostreambuf;
thread_local std::ostream nocout(&nostreambuf);
const std::string statusOK = "  \x1b[1;32m[OK]\x1b[0m";
const std::string statusFAIL = "  \x1b[1;31m[FAILED]\x1b[0m";
std::vector<Skelda*> Skelda::instances;

namespace {

constexpr version_ut libraryVersion{'r', 4, 5, 3};

constexpr int genericHeaderLen = 5;
constexpr int genericAnswerLen = 66;
constexpr int answerHeaderLen = 2;
constexpr int sealLen = 4;
constexpr uint8_t statusSuccess = 1;
constexpr unsigned int resetTimeoutMs = 100;
constexpr unsigned int baudrateTimeoutMs = 50;
constexpr unsigned int baudrateAnswerLen = 6;
constexpr unsigned int pingTimeoutMs = 2000;
constexpr unsigned int pingAnswerLen = 33;
constexpr size_t maxPingIds = 16;
constexpr unsigned short highestValidId = 2000;
const char* const adapterVendor = "ZELVIK";
const char* const adapterProduct = "ZK_USB-TO-CAN";
constexpr auto settleAfterReset = std::chrono::microseconds(5000);
const char* const defaultSpiPath = "/dev/spidev0.0";
const char* const defaultUartPath = "/dev/ttyAMA0";

bool isReleaseTag(char tag) { return (static_cast<uint8_t>(tag) & ~0x20u) == 0x52; }

// What the adapter itself waits for a drive, derived from the host's wait.
uint8_t adapterTimeoutByte(int timeoutMs) {
    const int adapterMs = timeoutMs <= 2 ? 3 : timeoutMs - 3;
    return static_cast<uint8_t>(adapterMs & 0xFF);
}

}  // namespace

std::string getVersionString(const version_ut& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.revision);
    if (!isReleaseTag(version.tag)) {
        text += '.';
        text += version.tag;
    }
    return text;
}

uint64_t getTimestamp() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    return static_cast<uint64_t>(ns / 1000);
}

std::string Skelda::getVersion() { return getVersionString(libraryVersion); }

std::ostream& Skelda::verboseStream() {
    if (!verbose) {
        return nocout;
    }
    std::cout << "[SKELDA] ";
    return std::cout;
}

Skelda::Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, BusType_E busType, std::string path)
    : Skelda(canBaudrate, verbose, makeBus(busType, std::move(path))) {}

Skelda::Skelda(SkeldaBaudrate_E canBaudrate, bool verbose, std::shared_ptr<Bus> transport)
    : verbose(verbose), bus(std::move(transport)), canBaudrate(canBaudrate) {
    verboseStream() << "Skelda library version: v" << getVersion() << std::endl;
    reset();
    std::this_thread::sleep_for(settleAfterReset);
    if (!configSkeldaBaudrate(canBaudrate, true)) {
        verboseStream() << "Failed to set up Skelda baudrate @"
                        << static_cast<unsigned>(canBaudrate) << "Mbps!" << statusFAIL << std::endl;
        throw "Failed to set up Skelda baudrate!";
    }
    announceReady();
    registerCodec = std::make_shared<Register>(this);
    instances.push_back(this);
}

Skelda::~Skelda() {
    instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
}

void Skelda::announceReady() {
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
            return std::make_shared<SpiDevice>(path.empty() ? defaultSpiPath : path);
        case UART:
            return std::make_shared<UartDevice>(path.empty() ? defaultUartPath : path);
        case USB: {
            std::vector<unsigned long> idsInUse;
            for (Skelda* adapter : instances) {
                idsInUse.push_back(adapter->getDeviceId());
            }
            return std::make_shared<UsbDevice>(adapterVendor, adapterProduct, idsInUse);
        }
        default:
            throw "Error wrong bus type specified!";
    }
}

std::shared_ptr<Bus> Skelda::createSpi() { return std::make_shared<SpiDevice>(defaultSpiPath); }

std::shared_ptr<Bus> Skelda::createUart() { return std::make_shared<UartDevice>(defaultUartPath); }

std::shared_ptr<Bus> Skelda::createUsb(std::string vendor, std::string product,
                                       std::vector<unsigned long> idsInUse) {
    return std::make_shared<UsbDevice>(vendor, product, idsInUse);
}

bool Skelda::configSkeldaBaudrate(SkeldaBaudrate_E canBaudrate, bool printVersionInfo) {
    this->canBaudrate = canBaudrate;
    char rate = static_cast<char>(canBaudrate);
    if (!sendBusFrame(BUS_FRAME_CONFIG_BAUDRATE, baudrateTimeoutMs, &rate, 2, baudrateAnswerLen)) {
        return false;
    }
    version_ut firmware;
    std::memcpy(&firmware, bus->getRxBuffer(2), sizeof firmware);
    if (!printVersionInfo) {
        return true;
    }
    if (firmware.word() < minAdapterVersion.word()) {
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
    if (!configSkeldaBaudrate(canBaudrate, false)) {
        return {};
    }
    verboseStream() << "Starting pinging drives at baudrate: " << static_cast<unsigned>(canBaudrate)
                    << "M" << std::endl;
    if (!sendBusFrame(BUS_FRAME_PING, pingTimeoutMs, nullptr, 2, pingAnswerLen)) {
        return {};
    }
    const std::vector<unsigned short> ids = idsOfPingAnswer();
    if (ids.empty()) {
        verboseStream() << "No drives found." << std::endl;
        return {};
    }
    verboseStream() << "Found drives." << std::endl;
    for (size_t n = 0; n < ids.size(); ++n) {
        verboseStream() << n + 1 << ": ID = " << ids[n] << " (0x" << std::hex << ids[n] << std::dec
                        << ")" << std::endl;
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

bool Skelda::sendBusFrame(BusFrameId_t frameId, unsigned int timeoutMs, char* payload,
                          unsigned int commandLen, unsigned int responseLen) {
    if (commandLen < 1 || commandLen > maxBusFrameLen) {
        return false;
    }
    char frame[maxBusFrameLen + sealLen] = {};
    frame[0] = static_cast<char>(frameId);
    if (payload != nullptr) {
        std::memcpy(frame + 1, payload, commandLen - 1);
    }
    if (!bus->transmit(frame, static_cast<int>(commandLen), true, static_cast<int>(timeoutMs),
                       static_cast<int>(responseLen), true)) {
        return false;
    }
    const auto* answer = reinterpret_cast<const uint8_t*>(bus->getRxBuffer(0));
    // A ping answer has no status byte, so any answer opening with 1 passes.
    return (answer[0] == frameId && answer[1] == statusSuccess) || answer[0] == BUS_FRAME_PING;
}

bool Skelda::sendGenericFDCanFrame(unsigned short canId, int msgLen, const char* txData,
                                   char* rxData, int timeoutMs) {
    if (msgLen < 0 || msgLen > maxDrivePayloadLen) {
        return false;
    }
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
    if (answer[0] != BUS_FRAME_GENERIC || answer[1] != statusSuccess ||
        answerLen < answerHeaderLen || answerLen > genericAnswerLen) {
        return false;
    }
    std::memcpy(rxData, answer + answerHeaderLen, static_cast<size_t>(answerLen - answerHeaderLen));
    return true;
}

bool Skelda::reset() { return sendBusFrame(BUS_FRAME_RESET, resetTimeoutMs, nullptr, 2, 2); }

bool Skelda::inUpdateMode() { return loopMode == UPDATE; }

unsigned long Skelda::getDeviceId() { return bus->getId(); }

void Skelda::setVebose(bool verbose) { this->verbose = verbose; }

SkeldaBaudrate_E Skelda::getCurrentBaudrate() { return canBaudrate; }

}  // namespace zelvik
