// The drive's firmware version, register 0x802, as adding a drive judges it.
// The input is the drive's reply to the register read (the adapter's answer
// behind its echo and status): two header bytes, the register id, then the
// version (a reply too short for it leaves zeros there). Each input adds its
// drive to an adapter object of its own, so every drive list starts empty.

#include "answerBus.h"
#include "coutCapture.h"
#include "freshAdapter.h"
#include "messages.h"
#include "wireVersion.h"

using namespace fuzz_support;
using zelvik_test::skeldaLine;

namespace {

constexpr unsigned short canId = 12;
// Behind the adapter's echo and status, the reply's header and the id.
constexpr size_t versionAt = 2 + 2 + 2;
constexpr size_t longestReply = 64;

const std::string idText = std::to_string(canId);

const std::shared_ptr<AnswerBus>& bus() {
    static const std::shared_ptr<AnswerBus> made = [] {
        auto bus = std::make_shared<AnswerBus>();
        answerStartUp(*bus);
        bus->answerTo(zelvik::BUS_FRAME_ADD_DRIVE,
                      currentAdapterAnswer(zelvik::BUS_FRAME_ADD_DRIVE));
        return bus;
    }();
    return made;
}

std::unique_ptr<FreshAdapter> adapterWithoutDrives() {
    const CoutCapture quiet;
    return freshAdapter(zelvik::BAUD_1M, true, bus());
}

// Below 2.4.0 'r' the drive is outdated; from there on a major above 2 or a
// minor above 4, each on its own, makes it a future version.
std::string warningFor(const WireVersion& version) {
    if (version.below(2, 4, 0, 'r')) {
        return skeldaLine("ZK55's firmware with ID: " + idText +
                          " is outdated. Please update it using ZELVIK_CAN_Flasher." +
                          zelvik_test::failed) +
               "\n";
    }
    if (version.major > 2 || version.minor > 4) {
        return skeldaLine("ZK55's firmware with ID: " + idText +
                          " is a future version. Some features may not work as expected!" +
                          zelvik_test::failed) +
               "\n";
    }
    return "";
}

bool listed(zelvik::Skelda& adapter) {
    try {
        return adapter.getZk55FromList(canId).canId == canId;
    } catch (const char*) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes answer = answerCarrying(zelvik::BUS_FRAME_GENERIC, data, size);
    bus()->answerTo(zelvik::BUS_FRAME_GENERIC, answer);
    const std::unique_ptr<FreshAdapter> adapter = adapterWithoutDrives();

    const CoutCapture capture;
    const bool added = adapter->addZk55(canId, true);

    const bool readable = size <= longestReply;
    require(added == readable, "a drive whose version is read is added, whatever the version");
    require(listed(*adapter) == readable, "the drive list holds the drive exactly when added");
    const std::string expected =
        readable ? warningFor(WireVersion::at(answer, versionAt)) +
                       skeldaLine("Added ZK55 with ID: " + idText + zelvik_test::ok) + "\n"
                 : skeldaLine(
                       "Unable to read ZK55's firmware version! Please check the ID, or "
                       "update the ZK55 with ZELVIK_CAN_Flasher." +
                       zelvik_test::failed) +
                       "\n";
    require(capture.text() == expected, "the warning follows the version, then the added line");
    return 0;
}
