#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "adapterFrames.h"
#include "bus.h"
#include "bytes.h"

namespace zelvik_test {

struct SentFrame {
    Bytes bytes;
    bool waitForResponse;
    int timeoutMs;
    int responseLen;
    bool faultVerbose;
};

// A transport that records every frame and answers from a script, the way
// the USB transport leaves an answer: bytes 0..1023 cleared, then the answer.
// The whole scripted answer is delivered, also beyond responseLen, so tests
// can offer answers no real transport would pass on. An empty script means
// no answer.
class RecordingBus : public zelvik::Bus {
public:
    explicit RecordingBus(zelvik::BusType_E type = zelvik::USB, unsigned long id = 0x1505,
                          std::string name = "/dev/ttyACM0")
        : id(id), name(std::move(name)) {
        busType = type;
    }

    void answer(Bytes bytes) { script.emplace_back(std::move(bytes)); }
    void noAnswer() { script.emplace_back(std::nullopt); }

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override {
        sent.push_back({Bytes(buffer, buffer + commandLen), waitForResponse, timeoutMs, responseLen,
                        faultVerbose});
        std::optional<Bytes> next;
        if (!script.empty()) {
            next = std::move(script.front());
            script.pop_front();
        }
        std::memset(rxBuffer, 0, rxClearedSize);
        bytesReceived = 0;
        if (next && !next->empty()) {
            std::memcpy(rxBuffer, next->data(), next->size());
            bytesReceived = static_cast<int32_t>(next->size());
        }
        return manageMsgErrors(bytesReceived > 0);
    }
    unsigned long getId() override { return id; }
    std::string getDeviceName() override { return name; }

    // Leaves a stale answer behind, as an earlier, longer exchange would.
    void soil(uint8_t fill) { std::memset(rxBuffer, fill, rxClearedSize); }

    std::vector<SentFrame> sent;

private:
    std::deque<std::optional<Bytes>> script;
    unsigned long id;
    std::string name;
};

// The answers an adapter with firmware 2.4.0 gives to the start-up sequence.
inline void scriptStartUp(RecordingBus& bus) {
    bus.answer({9, 1});
    bus.answer(baudrateAnswer('r', 0, 4, 2));
}

}  // namespace zelvik_test
