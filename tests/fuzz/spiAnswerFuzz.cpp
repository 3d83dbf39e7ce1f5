// The SPI transport's sealed receive, over the stand-in spidev node: the
// first input byte picks the exchange (polled answer or full duplex), the
// second is the answer length, the rest what the adapter clocks out.

#include <cstring>

#include "fakeSpidev.h"
#include "fuzzSupport.h"
#include "spiDevice.h"

using namespace fuzz_support;

namespace {

const char* const nodePath = "/dev/fuzz-spidev";
constexpr int commandLen = 2;
constexpr int timeoutMs = 2;
// Each empty poll takes 400 us off the budget.
constexpr size_t polls = timeoutMs * 1000 / 400;

using FuzzSpi = FreshTransport<SpiDevice>;

// What the adapter clocks out: the input's bytes, then zeros. The exchange
// that sends a polled frame clocks in nothing of it.
struct Adapter {
    Bytes out;
    size_t next = 0;
    bool skipNext = false;

    void clock(const uint8_t*, uint8_t* miso, size_t len) {
        const bool skip = skipNext;
        skipNext = false;
        for (size_t i = 0; i < len; ++i) miso[i] = skip ? 0 : byteAt(out, next++);
    }
};

Adapter adapter;

// Installing anew also drops the exchanges that the stand-in recorded.
void installNode() {
    fakespi::install(nodePath, [](const uint8_t* mosi, uint8_t* miso, size_t len) {
        adapter.clock(mosi, miso, len);
    });
}

FuzzSpi& transport() {
    static FuzzSpi* made = [] {
        silenceStdout();
        installNode();
        return new FuzzSpi(nodePath);
    }();
    return *made;
}

// A polled answer starts at the first non-zero byte of the polls and runs
// for the answer length and its seal; a full-duplex one starts at once.
Bytes expectedAnswer(bool polled, size_t responseLen) {
    size_t start = 0;
    if (polled) {
        while (start < polls && byteAt(adapter.out, start) == 0) ++start;
        if (start == polls || responseLen == 0) return {};
    }
    Bytes answer;
    for (size_t i = 0; i < responseLen + sealLen; ++i)
        answer.push_back(byteAt(adapter.out, start + i));
    return answer;
}

// stored: how many bytes the exchanges clocked into the receive buffer.
void checkReceived(FuzzSpi& spi, bool ok, const Bytes& answer, size_t responseLen, size_t stored) {
    const bool accepted = sealedAnswer(answer.data(), answer.size());
    require(ok == accepted, "an answer passes exactly when its seal matches");
    const auto* rx = reinterpret_cast<const uint8_t*>(spi.getRxBuffer(0));
    require(spi.getBytesReceived() == (accepted ? static_cast<int>(responseLen) : 0),
            "the length without the seal");
    if (accepted) {
        require(std::memcmp(rx, answer.data(), answer.size()) == 0, "the answer lies from byte 0");
    } else {
        require(rx[0] == 0, "a refused answer leaves byte 0 cleared");
    }
    for (size_t i = stored; i < zelvik::Bus::rxClearedSize; ++i) {
        require(rx[i] == 0, "nothing is stored past what was clocked in");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzSpi& spi = transport();
    spi.forgetFailures();
    installNode();
    const bool polled = (data[0] & 1) == 0;
    const size_t responseLen = data[1];
    adapter.out.assign(data + 2, data + size);
    adapter.next = 0;
    adapter.skipNext = polled;
    char frame[commandLen + sealLen] = {4, 0};
    const bool ok = polled ? spi.transmit(frame, commandLen, true, timeoutMs,
                                          static_cast<int>(responseLen), false)
                           : spi.transfer(frame, commandLen, static_cast<int>(responseLen));
    const Bytes answer = expectedAnswer(polled, responseLen);
    const size_t stored =
        polled ? answer.size() : std::max<size_t>(commandLen, responseLen) + sealLen;
    checkReceived(spi, ok, answer, responseLen, stored);
    return 0;
}
