// The drive's answers to the bootloader's commands during one upload.
//
// Input: byte 0 holds two flags: bit 0, the drive already waits in its
// bootloader (no restart command); bit 1, the adapter runs at 2 Mbit/s
// beforehand. The rest is a script of entries, one after another: a repeat
// count r, a length n, then n bytes, the adapter's answer (echo, status and
// the drive's answer) to each of the next r + 1 exchanges with the drive; an
// entry cut short by the input's end keeps the bytes there are, and a lone
// last byte is no entry. Once the script is used up, every exchange is
// answered by a drive that says "OK", so a short input reaches any step of
// a whole image.

#include <fcntl.h>
#include <unistd.h>

#include "answerBus.h"
#include "register.h"
#include "uploader.h"

using namespace fuzz_support;

extern "C" {
int __wrap_usleep(useconds_t us);
}

namespace {

constexpr uint8_t directlyFlag = 1;
constexpr uint8_t otherRateFlag = 2;

constexpr int probeAttempts = 4;
constexpr unsigned pageSize = 2048;
constexpr int chunksPerPage = 32;
constexpr useconds_t pauseAfterWriteUs = 50;
constexpr uint16_t canId = 12;

// What reached the drive, the adapter or the clock, in order.
enum Step : uint8_t { RESTART, RATE_1M, PROBE, PAGE_PROGRAM, CHUNK, WRITE, PAUSE, BOOT, OTHER };

struct Entry {
    size_t times;
    Bytes answer;
};
using Script = std::vector<Entry>;

Script scriptOf(const uint8_t* data, size_t size) {
    Script script;
    for (size_t at = 0; at + 1 < size;) {
        const size_t times = data[at] + size_t{1};
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        script.push_back({times, Bytes(data + at + 2, data + at + 2 + length)});
        at += 2 + length;
    }
    return script;
}

// The script's answers one exchange after another, then "OK" for ever.
class Answers {
public:
    explicit Answers(const Script* script = nullptr) : script(script) {}

    const Bytes& next() {
        static const Bytes saysOk{zelvik::BUS_FRAME_GENERIC, 1, 'O', 'K'};
        while (script != nullptr && entry < script->size() && used == (*script)[entry].times) {
            ++entry;
            used = 0;
        }
        if (script == nullptr || entry == script->size()) return saysOk;
        ++used;
        return (*script)[entry].answer;
    }

private:
    const Script* script;
    size_t entry = 0;
    size_t used = 0;
};

// Into the uploader's cleared 64-byte reply buffer the adapter copies the
// drive's answer only when it accepts the whole; the command is acknowledged
// when the buffer then begins 'O', 'K', 0.
bool acknowledged(const Bytes& answer) {
    return genericAnswerAccepted(answer) && byteAt(answer, 2) == 'O' && byteAt(answer, 3) == 'K' &&
           byteAt(answer, 4) == 0;
}

bool zeros(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

Step commandStep(const uint8_t* frame, int frameLen) {
    const uint8_t length = frame[1];
    const uint8_t* command = frame + 5;
    if (frameLen != length + 5) return OTHER;
    if (length == 64) return CHUNK;
    if (length == 2 && command[0] == zelvik::DRIVE_FRAME_RESTART_TO_BOOTLOADER && command[1] == 0)
        return RESTART;
    if (length != 5) return OTHER;
    const uint8_t flashAddress[4] = {0x00, 0x50, 0x00, 0x08};
    switch (command[0]) {
        case 0xA1:
            return std::equal(command + 1, command + 5, flashAddress) ? PROBE : OTHER;
        case 0xA2:
            return zeros(command + 1, 4) ? PAGE_PROGRAM : OTHER;
        case 0xA3:
            return zeros(command + 1, 4) ? BOOT : OTHER;
        case 0xA4:
            return WRITE;
        default:
            return OTHER;
    }
}

// Answers each exchange with the drive from the script and the rate frame as
// a current adapter does, and notes every step.
class ScriptBus : public zelvik::Bus {
public:
    void start(const Script& script) {
        answers = Answers(&script);
        steps.clear();
        msgCount = 0;
        errorCount = 0;
    }
    void note(Step step) { steps.push_back(step); }
    const std::vector<Step>& seen() const { return steps; }

    bool transmit(char* buffer, int commandLen, bool, int, int, bool) override {
        const auto* frame = reinterpret_cast<const uint8_t*>(buffer);
        std::memset(rxBuffer, 0, rxClearedSize);
        if (frame[0] != zelvik::BUS_FRAME_GENERIC) {
            note(frame[0] == zelvik::BUS_FRAME_CONFIG_BAUDRATE && frame[1] == zelvik::BAUD_1M
                     ? RATE_1M
                     : OTHER);
            const Bytes adapterAnswer = currentAdapterAnswer(frame[0]);
            return answerWith(adapterAnswer.data(), adapterAnswer.size());
        }
        note(commandStep(frame, commandLen));
        const Bytes& answer = answers.next();
        return answerWith(answer.data(), answer.size());
    }
    unsigned long getId() override { return 0; }
    std::string getDeviceName() override { return "script-bus"; }

private:
    bool answerWith(const uint8_t* answer, size_t size) {
        if (size > 0) std::memcpy(rxBuffer, answer, size);
        bytesReceived = static_cast<int32_t>(size);
        return manageMsgErrors(size > 0);
    }

    Answers answers;
    std::vector<Step> steps;
};

struct Fixture {
    std::shared_ptr<ScriptBus> bus;
    zelvik::Skelda* adapter;
    zelvik::Uploader* uploader;
};

// One adapter object per process, as its construction pauses. The progress
// line goes to descriptor 1 by printf, so that goes to /dev/null.
Fixture& fixture() {
    static Fixture made = [] {
        silenceStdout();
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
        auto bus = std::make_shared<ScriptBus>();
        auto* adapter = new zelvik::Skelda(zelvik::BAUD_1M, false, bus);
        return Fixture{bus, adapter, new zelvik::Uploader(adapter)};
    }();
    return made;
}

struct Outcome {
    std::vector<Step> steps;
    bool done = false;
};

// Probe up to four times until acknowledged, open page programming, then
// per page 32 chunks and the write, paused after, and last the start
// command, whose answer does not count. The first command that fails (the
// restart and a probe apart) ends the upload.
class UploadModel {
public:
    UploadModel(const Script& script, bool directly, bool otherRate)
        : answers(&script), directly(directly), otherRate(otherRate) {}

    Outcome run() {
        if (!directly) exchange(RESTART);
        if (otherRate) outcome.steps.push_back(RATE_1M);
        bool detected = false;
        for (int i = 0; i < probeAttempts && !detected; ++i) detected = exchange(PROBE);
        if (!detected || !exchange(PAGE_PROGRAM) || !allPages()) return outcome;
        exchange(BOOT);
        outcome.done = true;
        return outcome;
    }

private:
    bool exchange(Step step) {
        outcome.steps.push_back(step);
        return acknowledged(answers.next());
    }

    bool allPages() {
        const unsigned pages = (zk55_bin_len + pageSize - 1) / pageSize;
        for (unsigned page = 0; page < pages; ++page) {
            for (int chunk = 0; chunk < chunksPerPage; ++chunk) {
                if (!exchange(CHUNK)) return false;
            }
            const bool written = exchange(WRITE);
            outcome.steps.push_back(PAUSE);
            if (!written) return false;
        }
        return true;
    }

    Answers answers;
    bool directly;
    bool otherRate;
    Outcome outcome;
};

}  // namespace

// The uploader's only pause; noted, not waited for.
int __wrap_usleep(useconds_t us) {
    fixture().bus->note(us == pauseAfterWriteUs ? PAUSE : OTHER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Fixture& f = fixture();
    const bool directly = data[0] & directlyFlag;
    const bool otherRate = data[0] & otherRateFlag;
    const Script script = scriptOf(data + 1, size - 1);
    f.adapter->configSkeldaBaudrate(otherRate ? zelvik::BAUD_2M : zelvik::BAUD_1M, false);
    f.bus->start(script);

    bool done = false;
    try {
        done = f.uploader->perform(canId, directly);
    } catch (const char*) {
        require(false, "no run of failures reaches the transport's give-up");
    }

    const Outcome expected = UploadModel(script, directly, otherRate).run();
    require(f.bus->seen() == expected.steps,
            "the commands go out in order and stop at the first one not acknowledged");
    require(done == expected.done, "the upload succeeds exactly when every command counts");
    return 0;
}
