// The UART transport's sealed receive, over a stand-in serial node: the
// first input byte picks the call (bit 0: receive with the seal checked,
// bit 1: receive without; else transmit, which always checks), the second
// is the answer length, the rest what the adapter sends.

#include <cstring>

#include "fuzzSupport.h"
#include "uartDevice.h"
#include "uartStandIn.h"

using namespace fuzz_support;

namespace {

const char* const nodePath = "/dev/fuzz-ttyAMA0";
constexpr int commandLen = 2;
constexpr int timeoutMs = 1;

using FuzzUart = FreshTransport<UartDevice>;

FuzzUart& transport() {
    static FuzzUart* made = [] {
        silenceStdout();
        fakeuart::install(nodePath);
        return new FuzzUart(nodePath);
    }();
    return *made;
}

// The answer is what arrived before the time-out, at most its length and
// the seal. With the seal checked it passes when its last 4 bytes seal the
// rest, and loses them; without, any byte passes.
void checkReceived(FuzzUart& uart, bool ok, const Bytes& sent, bool checkCrc, size_t responseLen) {
    const Bytes got(sent.begin(), sent.begin() + std::min(sent.size(), responseLen + sealLen));
    const bool sealed = sealedAnswer(got.data(), got.size());
    const bool accepted = checkCrc ? sealed : !got.empty();
    require(ok == accepted, "an answer passes by its seal, or by any byte without the check");
    const size_t kept = accepted ? got.size() - (checkCrc ? sealLen : 0) : 0;
    require(uart.getBytesReceived() == static_cast<int>(kept), "the length, less the seal checked");
    const auto* rx = reinterpret_cast<const uint8_t*>(uart.getRxBuffer(0));
    if (accepted) {
        require(std::memcmp(rx, got.data(), got.size()) == 0, "the answer lies from byte 0");
    } else {
        require(rx[0] == 0, "a refused answer leaves byte 0 cleared");
    }
    for (size_t i = got.size(); i < zelvik::Bus::rxClearedSize; ++i) {
        require(rx[i] == 0, "nothing is stored past what arrived");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzUart& uart = transport();
    uart.forgetFailures();
    const bool direct = (data[0] & 3) != 0;
    const bool checkCrc = !direct || (data[0] & 1) != 0;
    const size_t responseLen = data[1];
    const Bytes sent(data + 2, data + size);
    fakeuart::feed(sent.data(), sent.size(), !direct);
    char frame[commandLen + sealLen] = {4, 0};
    const int len = static_cast<int>(responseLen);
    const bool ok = direct ? uart.receive(len, timeoutMs, checkCrc, false)
                           : uart.transmit(frame, commandLen, true, timeoutMs, len, false);
    checkReceived(uart, ok, sent, checkCrc, responseLen);
    return 0;
}
