#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "sim/adapter.h"

namespace sim {

// A zelvik::Bus of type USB that talks to a sim::Adapter in the same process
// and serves its answers as the USB transport would: the answer's bytes wait
// in an input queue, in the order of the times they arrive, and a read takes
// up to the asked length of them; what it does not take stays for the next
// read. The transmitting and the receiving thread of the update loop may use
// it at once; the queue is guarded by queueMutex, reads by rxMutex.
class SimBus : public zelvik::Bus {
public:
    explicit SimBus(Adapter& adapter);

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override;
    bool receive(int responseLen, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    unsigned long getId() override { return id; }
    std::string getDeviceName() override { return deviceName; }

    void setId(unsigned long newId) { id = newId; }
    void setDeviceName(std::string name) { deviceName = std::move(name); }
    // A vanished adapter: every write fails as on an unplugged device.
    void setVanished(bool gone) { vanished = gone; }
    // Let a read with nothing (or too little) to take wait out its time-out,
    // as the real transport does; off by default so tests run fast.
    void setWaitOutTimeouts(bool wait) { waitOutTimeouts = wait; }

    uint32_t messages() const { return msgCount; }
    uint32_t errors() const { return errorCount; }

    // The adapter id the USB transport derives from a serial number.
    static unsigned long serialHash(const std::string& serial);

private:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        uint8_t byte;
        Clock::time_point at;
    };

    void enqueue(const std::vector<uint8_t>& bytes, Clock::time_point at);
    size_t takeArrived(size_t wanted);
    bool nextArrivalBefore(Clock::time_point deadline, Clock::time_point& when);

    Adapter& adapter;
    unsigned long id;
    std::string deviceName = "/dev/ttyACM0";
    bool vanished = false;
    bool waitOutTimeouts = false;
    std::mutex queueMutex;
    std::deque<Arrival> inputQueue;
    std::mutex rxMutex;
};

}  // namespace sim
