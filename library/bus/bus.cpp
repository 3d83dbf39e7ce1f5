#include "bus.h"

#include <cstring>

namespace zelvik {

namespace {
// Both counters start over after every 1001 exchanges, which also forgives a
// run of failures short of six; callers' retries are built around this
// window, so it stays.
constexpr uint32_t exchangesPerCycle = 1000;
constexpr uint32_t tolerableFailuresInRow = 5;
}  // namespace

std::string errorText(int error) {
    char buffer[256];
    // The GNU form answers a pointer to the text, in buffer or static.
    return strerror_r(error, buffer, sizeof buffer);
}

bool Bus::transfer(char*, int, int) { return false; }

bool Bus::receive(int, int, bool, bool) { return false; }

void Bus::flushReceiveBuffer() {}

bool Bus::deviceLost() { return false; }

BusType_E Bus::getType() { return busType; }

int Bus::getBytesReceived() { return bytesReceived; }

char* Bus::getRxBuffer(int index) { return &rxBuffer[index]; }

bool Bus::manageMsgErrors(bool ok) {
    std::lock_guard<std::mutex> lock(counterMutex);
    const uint32_t exchange = ++msgCount;
    if (ok) {
        errorCount = 0;
    } else if (++errorCount > tolerableFailuresInRow) {
        throw "Fatal communication error!";
    }
    if (exchange > exchangesPerCycle) {
        msgCount = 0;
        errorCount = 0;
    }
    return ok;
}

}  // namespace zelvik
