#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "bus.h"
#include "fuzzSupport.h"
#include "skelda.h"

namespace fuzz_support {

// A transport that hands back a set answer to every frame, the way the USB
// transport leaves one: bytes 0..1023 cleared, then the answer, which may run
// past the length asked for (a transport that misbehaves must not make the
// library misbehave). Frames with an answer of their own get that one.
class AnswerBus : public zelvik::Bus {
public:
    void answerTo(uint8_t frameId, Bytes answer) { fixed[frameId] = std::move(answer); }
    void forgetFixedAnswers() { fixed.clear(); }

    // Each input starts a fresh run of failures, so refused answers never
    // pile up to the transport's give-up.
    void answerOthers(const uint8_t* data, size_t size) {
        others.assign(data, data + std::min<size_t>(size, rxClearedSize));
        msgCount = 0;
        errorCount = 0;
    }

    bool transmit(char* buffer, int, bool waitForResponse, int, int, bool) override {
        if (!waitForResponse) return manageMsgErrors(true);
        const auto own = fixed.find(static_cast<uint8_t>(buffer[0]));
        const Bytes& answer = own != fixed.end() ? own->second : others;
        std::memset(rxBuffer, 0, rxClearedSize);
        if (!answer.empty()) std::memcpy(rxBuffer, answer.data(), answer.size());
        bytesReceived = static_cast<int32_t>(answer.size());
        return manageMsgErrors(bytesReceived > 0);
    }
    unsigned long getId() override { return 0; }
    std::string getDeviceName() override { return "answer-bus"; }

private:
    std::map<uint8_t, Bytes> fixed;
    Bytes others;
};

// A current adapter's answer to a frame other than the generic and the
// update frame: the echo and status 1, and firmware 2.4.0 to the rate frame.
inline Bytes currentAdapterAnswer(uint8_t frameId) {
    if (frameId == zelvik::BUS_FRAME_CONFIG_BAUDRATE) return {frameId, 1, 'r', 0, 4, 2};
    return {frameId, 1};
}

// The frames that building an adapter object sends, the reset and the rate,
// answered as a current adapter does.
inline void answerStartUp(AnswerBus& bus) {
    for (uint8_t frameId : {zelvik::BUS_FRAME_RESET, zelvik::BUS_FRAME_CONFIG_BAUDRATE}) {
        bus.answerTo(frameId, currentAdapterAnswer(frameId));
    }
}

// One adapter object per process: building one pauses, which would dominate
// every input. Its bus answers frames 9 and 2 as a current adapter does until
// a target forgets those answers.
struct FuzzAdapter {
    std::shared_ptr<AnswerBus> bus;
    zelvik::Skelda* adapter;
};

inline FuzzAdapter& fuzzAdapter() {
    static FuzzAdapter made = [] {
        silenceStdout();
        auto bus = std::make_shared<AnswerBus>();
        answerStartUp(*bus);
        return FuzzAdapter{bus, new zelvik::Skelda(zelvik::BAUD_1M, false, bus)};
    }();
    return made;
}

// The adapter's answer to a generic frame holds its echo and status, then
// the drive's reply, which opens with a header of its own; a register field
// there is its id, then its value.
constexpr size_t adapterHeaderLen = 2;
constexpr size_t replyHeaderLen = 2;
constexpr size_t idLen = 2;

// The adapter's answer to a generic frame, as the caller may trust it: the
// frame id echoed, the status 1 and 2 to 66 bytes in all.
inline bool genericAnswerAccepted(const Bytes& answer) {
    return answer.size() >= 2 && answer.size() <= 66 && answer[0] == 4 && answer[1] == 1;
}

// The adapter's answer with the frame's echo and the status 1, then the
// bytes given, as many as the transport's cleared receive buffer holds.
inline Bytes answerCarrying(uint8_t frameId, const uint8_t* bytes, size_t size) {
    Bytes answer(2 + std::min<size_t>(size, zelvik::Bus::rxClearedSize - 2));
    answer[0] = frameId;
    answer[1] = 1;
    std::copy(bytes, bytes + (answer.size() - 2), answer.begin() + 2);
    return answer;
}

}  // namespace fuzz_support
