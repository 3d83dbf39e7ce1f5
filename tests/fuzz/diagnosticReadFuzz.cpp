// The extended diagnostic read of a listed drive: the input gives the
// adapter's answers to the twelve register read frames in turn. Each answer
// opens with a byte n: with its top bit set the answer is the echo 4, the
// status 1 and a drive reply of the next n & 0x7F bytes; else it is the next
// n bytes as they stand (echo and status among them; n = 0: no answer).
// Answers past the input's end are missing.
//
// Property: the groups go out in order, one read frame each, up to and
// including the first whose answer is refused (not 2 to 66 bytes, or no
// echo 4 and status 1). Each field of a group read holds the bytes at its
// register's place in the drive's reply, zero where the reply ends before;
// the fields of the failing and later groups keep what they held, and
// nothing else of the drive objects changes. The read answers whether all
// twelve passed; a failure writes the one line "[SKELDA] Extended diagnostic
// failed at ID: " with the id and the failing group's suffix, a success
// writes nothing.

#include <cstddef>
#include <string>

#include "coutCapture.h"
#include "listedDrives.h"
#include "messages.h"

using namespace fuzz_support;
using Mirror = zelvik::Zk55RegisterMirror_t;
using zelvik_test::diagnosticSuffixes;
using zelvik_test::skeldaLine;

namespace {

constexpr uint16_t canId = 12;
constexpr uint16_t otherId = 13;
constexpr size_t groups = 12;
constexpr uint8_t wrapped = 0x80;
constexpr uint8_t lengthBits = 0x7F;
constexpr uint8_t readFrame = 0x41;
// What the adapter waits for the drive: the codec's 10 ms less 3.
constexpr uint8_t adapterTimeoutByte = 7;
// What every field holds before the read.
constexpr uint8_t earlier = 0xC3;

struct Field {
    size_t group;  // 1 to 12
    uint16_t reg;
    size_t size;    // the register's value size
    size_t offset;  // of the register's field in the mirror
    size_t width;   // of that field
};

#define IN_MIRROR(field) offsetof(Mirror, field), sizeof(Mirror::field)

// Each group's registers in frame order.
constexpr Field fields[] = {
    {1, 0x010, 24, IN_MIRROR(reg10)},
    {1, 0x800, 4, IN_MIRROR(reg800)},
    {1, 0x801, 8, IN_MIRROR(reg801)},
    {1, 0x802, 4, IN_MIRROR(firmwareVersion)},
    {1, 0x01B, 4, IN_MIRROR(reg1B)},
    {1, 0x01C, 4, IN_MIRROR(reg1C)},
    {2, 0x016, 4, IN_MIRROR(currentLimit)},
    {2, 0x011, 4, IN_MIRROR(reg11)},
    {2, 0x012, 4, IN_MIRROR(reg12)},
    {2, 0x017, 4, IN_MIRROR(reg17)},
    {2, 0x804, 1, IN_MIRROR(reg804)},
    {2, 0x003, 2, IN_MIRROR(canWatchdog)},
    {2, 0x018, 2, IN_MIRROR(torqueBandwidth)},
    {2, 0x002, 4, IN_MIRROR(canDataRate)},
    {2, 0x805, 2, IN_MIRROR(status)},
    {2, 0x806, 4, IN_MIRROR(reg806)},
    {2, 0x01D, 2, IN_MIRROR(reg1D)},
    {2, 0x803, 1, IN_MIRROR(reg803)},
    {3, 0x01A, 4, IN_MIRROR(reg1A)},
    {3, 0x019, 4, IN_MIRROR(reg19)},
    {3, 0x020, 1, IN_MIRROR(reg20)},
    {3, 0x021, 4, IN_MIRROR(reg21)},
    {3, 0x022, 4, IN_MIRROR(reg22)},
    {3, 0x807, 4, IN_MIRROR(reg807)},
    {3, 0x808, 1, IN_MIRROR(reg808)},
    {3, 0x004, 1, IN_MIRROR(canTermination)},
    {3, 0x024, 4, IN_MIRROR(reg24)},
    {3, 0x023, 4, IN_MIRROR(reg23)},
    {4, 0x025, 1, IN_MIRROR(reg25)},
    {4, 0x100, 4, IN_MIRROR(reg100)},
    {4, 0x101, 4, IN_MIRROR(reg101)},
    {4, 0x102, 4, IN_MIRROR(reg102)},
    {4, 0x103, 4, IN_MIRROR(reg103)},
    {4, 0x104, 4, IN_MIRROR(reg104)},
    {4, 0x105, 4, IN_MIRROR(reg105)},
    {5, 0x809, 4, IN_MIRROR(reg809)},
    {5, 0x80A, 4, IN_MIRROR(reg80A)},
    {5, 0x80B, 4, IN_MIRROR(reg80B)},
    {5, 0x80C, 4, IN_MIRROR(reg80C)},
    {5, 0x80D, 4, IN_MIRROR(reg80D)},
    {5, 0x80E, 4, IN_MIRROR(reg80E)},
    {5, 0x810, 4, IN_MIRROR(reg810)},
    {6, 0x026, 1, IN_MIRROR(outputEncoderCalibrationMode)},
    {7, 0x01E, 1, IN_MIRROR(motorCalibrationMode)},
    {8, 0x700, 4, IN_MIRROR(shuntResistance)},
    {9, 0x111, 4, IN_MIRROR(positionLimit111)},
    {9, 0x110, 4, IN_MIRROR(positionLimit110)},
    {10, 0x114, 4, IN_MIRROR(motionLimit114)},
    {10, 0x115, 4, IN_MIRROR(motionLimit115)},
    {10, 0x112, 4, IN_MIRROR(motionLimit112)},
    {10, 0x113, 4, IN_MIRROR(motionLimit113)},
    {11, 0x121, 4, IN_MIRROR(accelerationControl121)},
    {11, 0x122, 4, IN_MIRROR(accelerationControl122)},
    {11, 0x123, 4, IN_MIRROR(accelerationControl123)},
    {11, 0x120, 4, IN_MIRROR(accelerationControl120)},
    {12, 0x160, 1, IN_MIRROR(reg160)},
};

#undef IN_MIRROR

constexpr bool everyFieldAsWideAsItsValue() {
    for (const Field& field : fields) {
        if (field.size != field.width) return false;
    }
    return true;
}
static_assert(everyFieldAsWideAsItsValue(), "each mirror field is as wide as its register's value");

// Answers the generic frames from a script, one answer each in turn and none
// once it runs out, and keeps the frames; every other frame it answers as a
// current adapter does.
class ScriptedBus : public AnswerBus {
public:
    void script(std::vector<Bytes> answers) {
        scripted = true;
        queue = std::move(answers);
        next = 0;
        sent.clear();
    }

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override {
        if (scripted && static_cast<uint8_t>(buffer[0]) == zelvik::BUS_FRAME_GENERIC) {
            sent.emplace_back(buffer, buffer + commandLen);
            const Bytes answer = next < queue.size() ? queue[next] : Bytes{};
            ++next;
            answerOthers(answer.data(), answer.size());
        }
        return AnswerBus::transmit(buffer, commandLen, waitForResponse, timeoutMs, responseLen,
                                   faultVerbose);
    }

    std::vector<Bytes> sent;

private:
    bool scripted = false;
    std::vector<Bytes> queue;
    size_t next = 0;
};

struct Rig {
    std::shared_ptr<ScriptedBus> bus;
    zelvik::Skelda* adapter;
};

// One adapter object with two listed drives, its messages on.
Rig& rig() {
    static Rig made = [] {
        silenceStdout();
        auto bus = std::make_shared<ScriptedBus>();
        answerAsCurrentAdapter(*bus);
        zelvik::Skelda* adapter = adapterWithDrives(bus, zelvik::BAUD_1M, {canId, otherId});
        adapter->setVebose(true);
        return Rig{bus, adapter};
    }();
    return made;
}

std::vector<Bytes> answersOf(const uint8_t* data, size_t size) {
    std::vector<Bytes> answers;
    size_t at = 0;
    for (size_t g = 0; g < groups; ++g) {
        Bytes answer;
        if (at < size) {
            const uint8_t head = data[at++];
            const size_t len = std::min<size_t>(head & lengthBits, size - at);
            if (head & wrapped) answer = {zelvik::BUS_FRAME_GENERIC, 1};
            answer.insert(answer.end(), data + at, data + at + len);
            at += len;
        }
        answers.push_back(answer);
    }
    return answers;
}

// The groups whose answers pass before the first that does not.
size_t groupsPassed(const std::vector<Bytes>& answers) {
    size_t passed = 0;
    while (passed < groups && genericAnswerAccepted(answers[passed])) ++passed;
    return passed;
}

// The generic frame of one group's read: the adapter's header, then the
// read frame with each register's id and a zero value of its size.
Bytes readFrameOf(size_t group) {
    constexpr size_t genericHeaderLen = 5;
    Bytes frame = {
        zelvik::BUS_FRAME_GENERIC, 0, adapterTimeoutByte, canId & 0xFF, canId >> 8, readFrame, 0};
    for (const Field& field : fields) {
        if (field.group != group) continue;
        frame.push_back(static_cast<uint8_t>(field.reg));
        frame.push_back(static_cast<uint8_t>(field.reg >> 8));
        frame.resize(frame.size() + field.size, 0);
    }
    frame[1] = static_cast<uint8_t>(frame.size() - genericHeaderLen);
    return frame;
}

// The mirror as it must stand: the fields of the groups passed hold their
// values from the reply, every other byte what it held.
Bytes expectedMirror(const std::vector<Bytes>& answers, size_t passed) {
    Bytes image(sizeof(Mirror), earlier);
    size_t group = 0;
    size_t at = 0;
    for (const Field& field : fields) {
        if (field.group != group) {
            group = field.group;
            at = adapterHeaderLen + replyHeaderLen;
        }
        for (size_t b = 0; group <= passed && b < field.size; ++b) {
            image[field.offset + b] = byteAt(answers[group - 1], at + idLen + b);
        }
        at += idLen + field.size;
    }
    return image;
}

Bytes bytesOf(const zelvik::Zk55& drive) {
    const auto* first = reinterpret_cast<const uint8_t*>(&drive);
    return Bytes(first, first + sizeof drive);
}

// The drive object's bytes with its mirror's left out.
Bytes outsideMirror(const zelvik::Zk55& drive) {
    Bytes bytes = bytesOf(drive);
    const auto* first = reinterpret_cast<const uint8_t*>(&drive);
    const auto start = reinterpret_cast<const uint8_t*>(&drive.registerMirror) - first;
    bytes.erase(bytes.begin() + start, bytes.begin() + start + sizeof(Mirror));
    return bytes;
}

void checkSent(const Rig& r, size_t passed) {
    const size_t sent = std::min(passed + 1, groups);
    require(r.bus->sent.size() == sent, "the read stops at the first group that fails");
    for (size_t g = 0; g < sent; ++g) {
        require(r.bus->sent[g] == readFrameOf(g + 1), "each group's read frame, in order");
    }
}

void checkLine(const std::string& printed, bool done, size_t passed) {
    require(done == (passed == groups), "the read succeeds exactly when all twelve pass");
    const std::string line = "Extended diagnostic failed at ID: " + std::to_string(canId);
    const std::string expected = done ? "" : skeldaLine(line + diagnosticSuffixes[passed]) + "\n";
    require(printed == expected, "one failure line, with the failing group's suffix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    zelvik::Zk55& drive = r.adapter->getZk55FromList(canId);
    const zelvik::Zk55& other = r.adapter->getZk55FromList(otherId);
    std::memset(&drive.registerMirror, earlier, sizeof(Mirror));
    const Bytes driveRest = outsideMirror(drive);
    const Bytes otherBefore = bytesOf(other);
    const std::vector<Bytes> answers = answersOf(data, size);
    r.bus->script(answers);
    CoutCapture printed;
    const bool done = r.adapter->setupZk55DiagnosticExtended(canId);
    const size_t passed = groupsPassed(answers);
    checkLine(printed.text(), done, passed);
    checkSent(r, passed);
    const auto* mirror = reinterpret_cast<const uint8_t*>(&drive.registerMirror);
    require(Bytes(mirror, mirror + sizeof(Mirror)) == expectedMirror(answers, passed),
            "each field from its register's place in its group's reply");
    require(outsideMirror(drive) == driveRest && bytesOf(other) == otherBefore,
            "nothing of the drive objects changes but the read drive's mirror");
    return 0;
}
