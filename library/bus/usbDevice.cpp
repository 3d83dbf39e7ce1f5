/*
 * Finds, opens and drives the adapter on a USB CDC-ACM serial node. Discovery runs udevadm info on
 * /dev/ttyACM0 to /dev/ttyACM9 and keeps the nodes whose output names both vendor and product. A
 * node's id is a hash of its ID_SERIAL_SHORT value, which lets a new UsbDevice skip adapters whose
 * ids the caller already holds. The constructor opens the chosen node non-blocking, makes it raw
 * while keeping the former settings for the destructor, and asks setserial for low latency. Frames
 * go out unsealed; SerialPort settles the line before a request that waits and reads the raw
 * answer in time.
 */
#include "usbDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

constexpr int candidateNodes = 10;
constexpr size_t unknownNodeOutputMax = 4;

// Candidate paths are fixed names, but the static members take any text.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's
        // becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string udevInfo(const std::string& path, bool discardErrors) {
    // With discardErrors, udevadm's complaints about a missing node are dropped; otherwise they
    // reach this process's stderr, since popen captures stdout only.
    const std::string cmd =
        "udevadm info " + shellQuoted(path) + (discardErrors ? " 2>/dev/null" : "");
    return exec(cmd.c_str());
}

}  // namespace

std::string exec(const char* cmd) {
    // pclose runs when the pointer leaves scope, also if a later step throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd, "r"), pclose);
    if (!pipe) {
        throw std::runtime_error("popen() failed!");
    }
    std::string result;
    char buffer[128];
    // Reads in pieces of up to 127 bytes until end of output and joins them.
    while (fgets(buffer, sizeof buffer, pipe.get())) {
        result += buffer;
    }
    return result;
}

uint64_t hash(const char* str) {
    // Each step multiplies by 33 and adds the character: "a" gives 5381*33+97 = 177670. An empty
    // serial gives 5381, so every node without one shares that id.
    uint64_t h = 5381;
    for (const char* c = str; *c; ++c) {
        h = h * 33 + static_cast<uint64_t>(*c);
    }
    return h;
}

bool udevOutputNamesAdapter(const std::string& info, const std::string& vendor,
                            const std::string& product) {
    // Output of four characters or fewer counts as no device at all.
    if (info.size() <= unknownNodeOutputMax) {
        return false;
    }
    bool vendorSeen = false;
    bool productSeen = false;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        // Vendor and product are substring matches and may be found on different lines.
        vendorSeen |= line.find(vendor) != std::string::npos;
        productSeen |= line.find(product) != std::string::npos;
    }
    return vendorSeen && productSeen;
}

std::string serialNumberOfUdevOutput(const std::string& info) {
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ID_SERIAL_SHORT") == std::string::npos) {
            continue;
        }
        std::istringstream pieces(line);
        std::string last;
        // The line is split on '=' and the last piece is kept, so "E: ID_SERIAL_SHORT=X1" yields
        // "X1".
        for (std::string piece; std::getline(pieces, piece, '=');) {
            last = piece;
        }
        return last;
    }
    return "";
}

bool checkDeviceAvailable(std::string path, std::string vendor, std::string product) {
    return udevOutputNamesAdapter(udevInfo(path, true), vendor, product);
}

int open_device(std::string path, std::string vendor, std::string product) {
    if (!checkDeviceAvailable(path, vendor, product)) {
        return -1;
    }
    // The node is checked again, so one gone since listing yields -1. Non-blocking reads return at
    // once, and readAnswer does the waiting in poll.
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

std::string getDeviceShortId(std::string path) {
    return serialNumberOfUdevOutput(udevInfo(path, false));
}

std::vector<std::string> UsbDevice::getConnectedACMDevices(std::string vendor,
                                                           std::string product) {
    std::vector<std::string> devices;
    // Only these ten node names are tried; an adapter on any other node is not found.
    for (int digit = 0; digit < candidateNodes; ++digit) {
        const std::string path = "/dev/ttyACM" + std::to_string(digit);
        if (checkDeviceAvailable(path, vendor, product)) {
            devices.push_back(path);
        }
    }
    return devices;
}

uint64_t UsbDevice::getConnectedDeviceId(std::string path) {
    return hash(getDeviceShortId(path).c_str());
}

UsbDevice::UsbDevice(std::string vendor, std::string product, std::vector<uint64_t> idsInUse) {
    const std::vector<std::string> devices = getConnectedACMDevices(vendor, product);
    busType = zelvik::USB;
    if (devices.empty()) {
        std::cout << "[USB] No devices found!" << std::endl;
        throw "[USB] No devices found!";
    }
    // chooseDevice throws when every listed adapter is already held.
    deviceName = chooseDevice(devices, idsInUse);
    fd = open_device(deviceName, vendor, product);
    id = getConnectedDeviceId(deviceName);
    if (fd < 0) {
        std::cout << "[USB] Device not found! Try re-plugging the device!" << std::endl;
        throw "[USB] Device not found! Try re-plugging the device!";
    }
    makeRaw();
    requestLowLatency();
}

std::string UsbDevice::chooseDevice(const std::vector<std::string>& devices,
                                    const std::vector<uint64_t>& idsInUse) {
    // With no ids held, the first matching node is taken.
    if (idsInUse.empty()) {
        return devices.front();
    }
    for (const std::string& path : devices) {
        bool held = false;
        for (uint64_t inUse : idsInUse) {
            // Each comparison runs udevadm again. The whole list is checked, without stopping at
            // the first match.
            held |= getConnectedDeviceId(path) == inUse;
        }
        if (!held) {
            return path;
        }
    }
    throw "[USB] Failed to create USB object";
}

void UsbDevice::makeRaw() {
    // The former settings are saved before anything changes, so the destructor can restore them.
    tcgetattr(fd, &ti_prev);
    tcgetattr(fd, &tty);
    // The USB serial device runs at its own rate and keeps its flow control.
    SerialPort::makeRaw(tty);
    tcsetattr(fd, TCSANOW, &tty);
}

void UsbDevice::requestLowLatency() {
    // A failure of setserial is only reported; the port stays usable at normal latency.
    const std::string command = "setserial " + getDeviceName() + " low_latency";
    if (std::system(command.c_str()) != 0) {
        std::cout << "Could not execute command '" << command
                  << "'. Communication in low-speed mode." << std::endl;
    }
}

UsbDevice::~UsbDevice() {
    // Clearing HUPCL in the restored settings means that closing the node does not hang up the
    // line.
    ti_prev.c_cflag &= ~HUPCL;
    tcsetattr(fd, TCSANOW, &ti_prev);
    close(fd);
}

bool UsbDevice::transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                         int responseLen, bool faultVerbose) {
    if (waitForResponse) {
        std::lock_guard<std::mutex> lock(rxMutex);
        port.settleBeforeRequest(fd);
    }
    errno = 0;
    // A negative length writes nothing instead of being cast to a huge size.
    if (write(fd, buffer, static_cast<size_t>(std::max(commandLen, 0))) == -1) {
        const int error = errno;
        port.noteIoError(error);
        // Logs are matched on this line, which names tcgetattr whatever call failed.
        std::cout << "[USB] Writing to USB Device failed. Device Unavailable! Error " << error
                  << " from tcgetattr: " << zelvik::errorText(error) << std::endl;
        return manageMsgErrors(false);
    }
    if (!waitForResponse) {
        return manageMsgErrors(true);
    }
    // Whether a response arrived is decided only by byte count, since receive takes no seal into
    // account.
    const bool answered = receive(responseLen, timeoutMs, false, faultVerbose);
    if (!answered && faultVerbose) {
        std::cout << "[USB] Did not receive response from USB Device." << std::endl;
    }
    return manageMsgErrors(answered);
}

bool UsbDevice::receive(int responseLen, int timeoutMs, bool, bool) {
    std::lock_guard<std::mutex> lock(rxMutex);
    std::memset(rxBuffer, 0, rxClearedSize);
    bytesReceived = 0;
    // The buffer and the count are cleared before the length check, so a refused read leaves no
    // stale answer behind.
    if (responseLen > rxBufferSize) {
        return false;
    }
    bytesReceived = port.readAnswer(fd, rxBuffer, responseLen, timeoutMs);
    return bytesReceived > 0;
}

void UsbDevice::flushReceiveBuffer() {
    // The pause lets recently written bytes go out before the flush drops whatever is still
    // queued.
    usleep(1000);
    // Only what was written and not yet sent: an answer already received
    // stays for whoever reads next.
    tcflush(fd, TCOFLUSH);
}

bool UsbDevice::deviceLost() { return port.deviceLost(); }

unsigned long UsbDevice::getId() { return id; }

std::string UsbDevice::getDeviceName() { return deviceName; }
