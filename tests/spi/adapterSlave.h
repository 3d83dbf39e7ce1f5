#pragma once

#include <cstdint>
#include <vector>

#include "crc.h"
#include "sim/adapter.h"
#include "streamSlave.h"

// The simulated adapter behind spidev: every exchange that carries a sealed
// frame gets the adapter's sealed answer, clocked out after a few idle polls.
// Called by one exchange at a time (the stand-in node serialises them).
class AdapterSlave {
public:
    explicit AdapterSlave(sim::Adapter& adapter, size_t idlePolls = 1) : adapter(adapter), idlePolls(idlePolls) {}

    void clock(const uint8_t* mosi, uint8_t* miso, size_t len) {
        stream.clock(mosi, miso, len);
        std::vector<uint8_t> frame(mosi, mosi + len);
        if (len <= Crc::sealSize ||
            !Crc().checkCrcBuf(reinterpret_cast<char*>(frame.data()), static_cast<unsigned int>(len))) {
            return;
        }
        // A new frame makes whatever was left of an older answer stale.
        stream.clear();
        stream.queueIdle(idlePolls);
        if (const auto answer = adapter.exchange(frame, sim::Adapter::Link::Sealed)) {
            stream.queue(answer->bytes);
        }
    }

private:
    sim::Adapter& adapter;
    const size_t idlePolls;
    StreamSlave stream;
};
