// The adapter's firmware version in its answer to the rate frame, as the
// constructor and a rate request with the version check judge it. The first
// input byte picks who asks and at which rate; the rest are the answer's
// bytes from byte 2 on, behind its echo and status, so the version is their
// first four (a shorter answer leaves zeros there).

#include <cstdio>
#include <cstring>

#include "answerBus.h"
#include "coutCapture.h"
#include "freshAdapter.h"
#include "messages.h"
#include "wireVersion.h"

using namespace fuzz_support;
using zelvik_test::skeldaLine;

namespace {

enum Asker { CONSTRUCTOR, CHECKED_REQUEST, PLAIN_REQUEST, askerCount };

const zelvik::SkeldaBaudrate_E rates[] = {zelvik::BAUD_1M, zelvik::BAUD_2M, zelvik::BAUD_5M,
                                          zelvik::BAUD_8M};
constexpr size_t rateCount = sizeof rates / sizeof rates[0];

// The adapter's answer as far as it can matter: echo, status, version and
// some bytes behind it.
constexpr size_t answerSpace = 16;

const char* const outdatedLine =
    "Your Skelda device firmware seems to be out-dated. Please see the manual for intructions "
    "on how to update.";

struct Fixture {
    std::shared_ptr<AnswerBus> bus;
    std::unique_ptr<FreshAdapter> requester;
};

Fixture& fixture() {
    static Fixture made = [] {
        auto bus = std::make_shared<AnswerBus>();
        answerStartUp(*bus);
        const CoutCapture quiet;
        return Fixture{bus, freshAdapter(zelvik::BAUD_1M, true, bus)};
    }();
    return made;
}

// The three numbers in decimal, joined by dots; a tag other than 'r' or 'R'
// follows behind one more dot, as the character it is.
std::string versionText(const WireVersion& version) {
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u", unsigned{version.major},
                  unsigned{version.minor}, unsigned{version.revision});
    std::string text = numbers;
    if (version.tag != 'r' && version.tag != 'R') {
        text += '.';
        text += static_cast<char>(version.tag);
    }
    return text;
}

bool accepted(const WireVersion& version) { return !version.below(2, 2, 0, 'r'); }

std::string checkLine(const WireVersion& version) {
    return skeldaLine(accepted(version) ? "Device firmware version: v" + versionText(version)
                                        : outdatedLine) +
           "\n";
}

void checkConstructor(zelvik::SkeldaBaudrate_E rate, const WireVersion& version) {
    Fixture& f = fixture();
    const size_t instancesBefore = zelvik::Skelda::instances.size();
    const char* thrown = nullptr;
    std::string text;
    {
        const CoutCapture capture;
        try {
            freshAdapter(rate, true, f.bus);
        } catch (const char* what) {
            thrown = what;
        }
        text = capture.text();
    }
    std::string expected = skeldaLine("Skelda library version: v" + f.requester->getVersion()) +
                           "\n" + checkLine(version);
    if (accepted(version)) {
        expected += skeldaLine("Skelda at answer-bus, ID: 0x0 ready (USB)") + "\n";
    } else {
        expected += skeldaLine("Failed to set up Skelda baudrate @" +
                               std::to_string(static_cast<unsigned>(rate)) + "Mbps!" +
                               zelvik_test::failed) +
                    "\n";
    }
    require(text == expected, "the constructor prints the version or the out-dated message");
    require((thrown == nullptr) == accepted(version),
            "the constructor refuses exactly the versions below 2.2.0 'r'");
    require(thrown == nullptr || std::strcmp(thrown, "Failed to set up Skelda baudrate!") == 0,
            "a refused version throws the set-up failure");
    require(zelvik::Skelda::instances.size() == instancesBefore,
            "a refused object is never listed, a built one leaves the list with its end");
}

void checkRequest(zelvik::SkeldaBaudrate_E rate, const WireVersion& version, bool checked) {
    zelvik::Skelda& adapter = *fixture().requester;
    const CoutCapture capture;
    const bool done = adapter.configSkeldaBaudrate(rate, checked);
    require(adapter.getCurrentBaudrate() == rate, "the rate asked for is kept");
    if (!checked) {
        require(done && capture.text().empty(), "without the check any version passes silently");
        return;
    }
    require(done == accepted(version), "the check refuses exactly the versions below 2.2.0 'r'");
    require(capture.text() == checkLine(version),
            "the check prints the version or the out-dated message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes answer = answerCarrying(zelvik::BUS_FRAME_CONFIG_BAUDRATE, data + 1,
                                        std::min(size - 1, answerSpace - 2));
    fixture().bus->answerTo(zelvik::BUS_FRAME_CONFIG_BAUDRATE, answer);
    const WireVersion version = WireVersion::at(answer, 2);
    const zelvik::SkeldaBaudrate_E rate = rates[data[0] / askerCount % rateCount];
    switch (data[0] % askerCount) {
        case CONSTRUCTOR:
            checkConstructor(rate, version);
            break;
        case CHECKED_REQUEST:
            checkRequest(rate, version, true);
            break;
        default:
            checkRequest(rate, version, false);
    }
    return 0;
}
