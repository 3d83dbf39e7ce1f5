// The update answer as the update loop hands it to the listed drives, block
// by block: along the receive thread's path (a USB-type bus) and along the
// SPI transmitter's own, full duplex over the stand-in spidev node.
//
// Input: byte 0 picks the path (bit 0 set: SPI) and, over SPI, the seal
// (bits 1-2: 0 sealed here, 1 sealed here and then one bit flipped, else the
// input's own bytes); bytes 1-2 the bit to flip; byte 3 the number of listed
// drives (modulo 17); three bytes per drive: its CAN id and control mode;
// the rest is what the adapter sends in the first cycle. Every later cycle
// goes unanswered (USB: the loop ends) or is answered with zeros (SPI), so
// only the first cycle may change a drive.
//
// Property: the drive at list place i takes block i (bytes 1 + 36 i to
// 36 + 36 i) exactly when the answer was received (USB: any byte arrived;
// SPI: its seal matches), opens with 8, and the block carries the drive's
// id and 0xA0; it then holds that block's fields, else it is untouched.
// Bytes past 1 + 36 n, or past what the adapter sent (zero in the receive
// buffer), never reach a drive, and drives of other adapter objects stay
// as they were.

#include <sys/prctl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "fakeSpidev.h"
#include "listedDrives.h"
#include "replyBlockCheck.h"
#include "spiDevice.h"

using namespace fuzz_support;

namespace {

constexpr size_t maxDrives = 16;
constexpr size_t lists = maxDrives + 1;
constexpr size_t headerLen = 4;
constexpr size_t perDriveLen = 3;
constexpr auto patience = std::chrono::seconds(5);
const char* const nodePath = "/dev/fuzz-spidev";

size_t answerLen(size_t drives) { return 1 + replyBlockLen * drives; }

enum class Seal { sealed, oneBitFlipped, asGiven };

struct Input {
    bool spi;
    Seal seal;
    size_t flipBit;
    std::vector<uint16_t> ids;
    std::vector<zelvik::Zk55Mode_E> modes;
    Bytes answer;
};

// The list holds each id once: a repeated one moves on to the next free id.
uint16_t freeId(uint16_t id, const std::vector<uint16_t>& taken) {
    while (std::find(taken.begin(), taken.end(), id) != taken.end()) ++id;
    return id;
}

Input parse(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    Input in;
    in.spi = (byteAt(bytes, 0) & 1) != 0;
    const unsigned seal = byteAt(bytes, 0) >> 1 & 3;
    in.seal = seal == 0 ? Seal::sealed : seal == 1 ? Seal::oneBitFlipped : Seal::asGiven;
    in.flipBit = byteAt(bytes, 1) | byteAt(bytes, 2) << 8;
    const size_t drives = byteAt(bytes, 3) % lists;
    size_t at = headerLen;
    for (size_t i = 0; i < drives; ++i, at += perDriveLen) {
        const auto id = static_cast<uint16_t>(byteAt(bytes, at) | byteAt(bytes, at + 1) << 8);
        in.ids.push_back(freeId(id, in.ids));
        in.modes.push_back(static_cast<zelvik::Zk55Mode_E>(byteAt(bytes, at + 2)));
    }
    if (at < size) {
        in.answer.assign(data + at, data + std::min<size_t>(size, at + zelvik::Bus::rxClearedSize));
    }
    return in;
}

// A USB-type bus: every frame answered as a current adapter does, the first
// update answer left as the USB transport leaves one (bytes 0..1023
// cleared, then the adapter's bytes, here also past the length asked for),
// and the next one never coming, which ends the loop.
class UpdateBus : public AnswerBus {
public:
    void answerFirstCycle(Bytes answer) {
        std::lock_guard<std::mutex> lock(mutex);
        first = std::move(answer);
        receives = 0;
        refused = false;
    }

    bool receive(int responseLen, int, bool, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::memset(rxBuffer, 0, rxClearedSize);
        bytesReceived = 0;
        if (receives++ == 0) {
            askedLen = responseLen;
            if (!first.empty()) std::memcpy(rxBuffer, first.data(), first.size());
            bytesReceived = static_cast<int32_t>(first.size());
        }
        if (bytesReceived == 0) {
            refused = true;
            changed.notify_all();
        }
        return bytesReceived > 0;
    }

    // The length the first receive asked for, once an answer has been refused.
    int awaitRefusal() {
        std::unique_lock<std::mutex> lock(mutex);
        require(changed.wait_for(lock, patience, [this] { return refused; }),
                "the receive thread asks for the answers");
        return askedLen;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    Bytes first;
    int receives = 0;
    int askedLen = -1;
    bool refused = false;
};

// The adapter behind the stand-in spidev node: a frame is answered after the
// polls with a current adapter's answer and its seal, the update frame, full
// duplex, with the input's bytes the first time and zeros after.
class SpiAdapter {
public:
    void answerFirstCycle(Bytes bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        first = std::move(bytes);
        updates = 0;
    }

    void clock(const uint8_t* mosi, uint8_t* miso, size_t len) {
        std::lock_guard<std::mutex> lock(mutex);
        std::memset(miso, 0, len);
        if (mosi[0] == zelvik::BUS_FRAME_UPDATE) {
            if (updates++ == 0) {
                firstLen = len;
                std::memcpy(miso, first.data(), std::min(len, first.size()));
            }
            changed.notify_all();
        } else if (mosi[0] != 0) {
            pending = currentAdapterAnswer(mosi[0]);
            answering = false;
        } else if (!pending.empty()) {
            clockAnswer(miso, len);
        }
    }

    // How many bytes the first cycle exchanged, once a second has begun:
    // the transmitter has then done with the first one's answer.
    size_t awaitSecondCycle() {
        std::unique_lock<std::mutex> lock(mutex);
        require(changed.wait_for(lock, patience, [this] { return updates >= 2; }),
                "the transmitter exchanges update frames");
        return firstLen;
    }

private:
    // The first poll gets the answer's first byte, the exchange after it the
    // rest: the answer cut or padded to the length asked for, then its seal.
    void clockAnswer(uint8_t* miso, size_t len) {
        if (!answering) {
            miso[0] = pending[0];
            answering = true;
            return;
        }
        Bytes& answer = sealedAnswers[{pending[0], len}];
        if (answer.empty()) {
            answer = pending;
            answer.resize(len + 1 - sealLen);
            answer = zelvik_test::sealed(answer);
        }
        std::memcpy(miso, answer.data() + 1, len);
        pending.clear();
    }

    std::mutex mutex;
    std::condition_variable changed;
    Bytes first;
    int updates = 0;
    size_t firstLen = 0;
    Bytes pending;
    bool answering = false;
    // By frame id and length: the same few answers, sealed once.
    std::map<std::pair<uint8_t, size_t>, Bytes> sealedAnswers;
};

using FuzzSpi = FreshTransport<SpiDevice>;

SpiAdapter spiAdapter;

// Installing anew also drops the exchanges that the stand-in recorded.
void installNode() {
    fakespi::install(nodePath, [](const uint8_t* mosi, uint8_t* miso, size_t len) {
        spiAdapter.clock(mosi, miso, len);
    });
}

// One adapter object per path and list length, its drives listed with the
// ids 1 to n at first; each input gives them ids of its own.
struct Rig {
    zelvik::Skelda* adapter = nullptr;
    std::shared_ptr<UpdateBus> usb;
    std::shared_ptr<FuzzSpi> spi;
    std::vector<zelvik::Zk55*> drives;
};

std::array<Rig, 2 * lists> rigs;
std::array<int, maxDrives> hookRuns;

// Distinct for every place, so that a block taken into the wrong drive shows.
zelvik::Zk55::State restingState(size_t place) {
    const float f = static_cast<float>(place);
    return {0.5f + f,
            -1.5f - f,
            2.25f + f,
            -3.0f - f,
            4.75f + f,
            static_cast<uint8_t>(0x70 + place),
            static_cast<uint16_t>(0x1230 + place)};
}

void rest(Rig& rig) {
    for (size_t i = 0; i < rig.drives.size(); ++i) {
        rig.drives[i]->__updateResponseData(restingState(i));
        rig.drives[i]->positionModeBit15 = untouchedBit;
        rig.drives[i]->velocityModeBit15 = untouchedBit;
    }
}

std::vector<uint16_t> firstIds(size_t count) {
    std::vector<uint16_t> ids;
    for (size_t i = 1; i <= count; ++i) ids.push_back(static_cast<uint16_t>(i));
    return ids;
}

void build(Rig& rig, bool spi, size_t count) {
    silenceStdout();
    // The SPI transport pauses 10 us before it polls; the default slack of
    // 50 us would stretch every frame of begin and end several times over.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::shared_ptr<zelvik::Bus> bus;
    auto rate = zelvik::BAUD_1M;
    if (spi) {
        installNode();
        rig.spi = std::make_shared<FuzzSpi>(nodePath);
        bus = rig.spi;
        // A rate byte that the SPI loop does not pace: a listed rate pauses up
        // to 750 us per drive after every cycle, which would dominate.
        rate = static_cast<zelvik::SkeldaBaudrate_E>(0);
    } else {
        rig.usb = std::make_shared<UpdateBus>();
        answerAsCurrentAdapter(*rig.usb);
        bus = rig.usb;
    }
    rig.adapter = adapterWithDrives(bus, rate, firstIds(count));
    for (uint16_t id : firstIds(count)) rig.drives.push_back(&rig.adapter->getZk55FromList(id));
    for (size_t i = 0; i < count; ++i) rig.drives[i]->responseHook = [i] { ++hookRuns[i]; };
    rest(rig);
}

Rig& rigFor(const Input& in) {
    Rig& rig = rigs[(in.spi ? lists : 0) + in.ids.size()];
    if (rig.adapter == nullptr) build(rig, in.spi, in.ids.size());
    return rig;
}

// The drive objects take the input's ids through their public fields: the
// list only grows, and listing anew would mean a new adapter object.
void give(Rig& rig, const Input& in) {
    for (size_t i = 0; i < in.ids.size(); ++i) {
        zelvik::Zk55& drive = *rig.drives[i];
        drive.canId = in.ids[i];
        drive.commandFrame.canId = in.ids[i];
        drive.__setControlMode(in.modes[i]);
        hookRuns[i] = 0;
    }
}

// The first cycle's bytes as the target works them out, and whether the
// loop may take them into the drives.
struct Cycle {
    Bytes bytes;
    bool taken;
};

Cycle runUsb(Rig& rig, const Input& in) {
    rig.usb->answerFirstCycle(in.answer);
    require(rig.adapter->begin(), "the loop begins");
    const int asked = rig.usb->awaitRefusal();
    require(rig.adapter->end(), "the loop ends");
    const size_t len = answerLen(in.ids.size());
    require(asked == static_cast<int>(len), "the receive thread asks for 1 + 36 n bytes");
    Bytes bytes = in.answer;
    bytes.resize(std::max(bytes.size(), len));
    const bool received = !in.answer.empty();
    return {bytes, received && bytes[0] == zelvik::BUS_FRAME_UPDATE};
}

// What the adapter clocks out in the first cycle: the answer cut or padded
// to 1 + 36 n bytes, then four bytes of seal: the answer's, the answer and
// seal with one bit flipped, or the input's own bytes there.
Bytes clockedCycle(const Input& in) {
    const size_t len = answerLen(in.ids.size());
    Bytes bytes;
    for (size_t i = 0; i < len + sealLen; ++i) bytes.push_back(byteAt(in.answer, i));
    if (in.seal == Seal::asGiven) return bytes;
    bytes.resize(len);
    bytes = zelvik_test::sealed(bytes);
    if (in.seal == Seal::oneBitFlipped) {
        const size_t bit = in.flipBit % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    return bytes;
}

Cycle runSpi(Rig& rig, const Input& in) {
    installNode();
    rig.spi->forgetFailures();
    const Bytes clocked = clockedCycle(in);
    spiAdapter.answerFirstCycle(clocked);
    require(rig.adapter->begin(), "the loop begins");
    const size_t exchanged = spiAdapter.awaitSecondCycle();
    require(rig.adapter->end(), "the loop ends");
    require(exchanged == clocked.size(), "one exchange of 1 + 36 n bytes and the seal");
    // A seal shows any one bit flipped.
    const bool received = in.seal == Seal::sealed || (in.seal == Seal::asGiven &&
                                                      sealedAnswer(clocked.data(), clocked.size()));
    return {clocked, received && clocked[0] == zelvik::BUS_FRAME_UPDATE};
}

void checkDrives(const Rig& rig, const Input& in, const Cycle& cycle) {
    for (size_t i = 0; i < in.ids.size(); ++i) {
        const uint8_t* block = cycle.bytes.data() + answerLen(i);
        const bool counts = cycle.taken && blockCounts(block, in.ids[i]);
        checkTaken(*rig.drives[i], restingState(i), counts, block, hookRuns[i]);
    }
}

void checkOthersAtRest(const Rig& running) {
    for (const Rig& rig : rigs) {
        if (&rig == &running) continue;
        for (size_t i = 0; i < rig.drives.size(); ++i) {
            const zelvik::Zk55& drive = *rig.drives[i];
            require(sameState(drive.state, restingState(i)) &&
                        drive.positionModeBit15 == untouchedBit &&
                        drive.velocityModeBit15 == untouchedBit,
                    "the drives of other adapter objects are untouched");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input in = parse(data, size);
    Rig& rig = rigFor(in);
    give(rig, in);
    const Cycle cycle = in.spi ? runSpi(rig, in) : runUsb(rig, in);
    checkDrives(rig, in, cycle);
    checkOthersAtRest(rig);
    rest(rig);
    return 0;
}
