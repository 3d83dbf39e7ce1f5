// The adapter's answer to the ping: the ids of the drives on the bus.

#include "answerBus.h"

using namespace fuzz_support;

namespace {

constexpr size_t maxIds = 16;
constexpr unsigned highestValidId = 2000;

// The ids stand from byte 1 on, two bytes each, low byte first, and end at
// the first 0 or after 16; an answer not opening with 1, or an id above 2000
// in the list, gives none.
std::vector<unsigned short> idsOfAnswer(const Bytes& answer) {
    if (answer.empty() || answer[0] != 1) return {};
    std::vector<unsigned short> ids;
    for (size_t n = 0; n < maxIds; ++n) {
        const unsigned id = byteAt(answer, 1 + 2 * n) + 256u * byteAt(answer, 2 + 2 * n);
        if (id == 0) break;
        if (id > highestValidId) return {};
        ids.push_back(static_cast<unsigned short>(id));
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzAdapter& fuzz = fuzzAdapter();
    fuzz.bus->answerOthers(data, size);
    const Bytes answer(data, data + std::min<size_t>(size, zelvik::Bus::rxClearedSize));
    const std::vector<unsigned short> ids = fuzz.adapter->ping(zelvik::BAUD_1M);
    require(ids.size() <= maxIds, "at most 16 ids");
    for (unsigned short id : ids) require(id != 0 && id <= highestValidId, "ids 1 to 2000 only");
    require(ids == idsOfAnswer(answer), "the id list follows the answer");
    return 0;
}
