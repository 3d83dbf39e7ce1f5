#pragma once

// An adapter object with drives on its list, over a bus whose adapter
// answers as a current one does, for the targets that need listed drives.

#include <memory>
#include <vector>

#include "answerBus.h"

namespace fuzz_support {

// Every frame of building, listing, begin and end answered; a generic frame
// gets an empty drive reply, which passes (a firmware read as 0 only warns).
inline void answerAsCurrentAdapter(AnswerBus& bus) {
    answerStartUp(bus);
    for (uint8_t frameId :
         {zelvik::BUS_FRAME_ADD_DRIVE, zelvik::BUS_FRAME_BEGIN, zelvik::BUS_FRAME_END}) {
        bus.answerTo(frameId, currentAdapterAnswer(frameId));
    }
    const uint8_t emptyReply[] = {zelvik::BUS_FRAME_GENERIC, 1};
    bus.answerOthers(emptyReply, sizeof emptyReply);
}

// Building one pauses, so a target keeps the adapters it builds for the
// whole process.
inline zelvik::Skelda* adapterWithDrives(std::shared_ptr<zelvik::Bus> bus,
                                         zelvik::SkeldaBaudrate_E rate,
                                         const std::vector<uint16_t>& ids) {
    auto* adapter = new zelvik::Skelda(rate, false, std::move(bus));
    for (uint16_t id : ids) require(adapter->addZk55(id, true), "a drive is listed");
    return adapter;
}

}  // namespace fuzz_support
