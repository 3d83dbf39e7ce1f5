#pragma once

#include <memory>
#include <vector>

#include "bytes.h"
#include "sim/simBus.h"
#include "skelda.h"
#include "stdoutCapture.h"

namespace zelvik_test {

// An adapter object over the in-process simulated adapter, its start-up
// already done and forgotten by the frame log.
struct SimRig {
    explicit SimRig(bool verbose = true) : bus(std::make_shared<sim::SimBus>(adapter)) {
        StdoutCapture startUp;
        skelda = std::make_unique<zelvik::Skelda>(zelvik::BAUD_1M, verbose, bus);
        adapter.log().clear();
    }

    std::vector<Bytes> frames() { return adapter.log().framesFromHost(); }

    // A drive in the simulator and on the adapter object's list.
    sim::Drive& listedDrive(uint16_t canId) {
        sim::Drive& drive = adapter.addDrive(canId);
        StdoutCapture quiet;
        skelda->addZk55(canId, true);
        adapter.log().clear();
        return drive;
    }

    // Every answer to the generic frame from the n-th on (1-based) carries
    // a failed status.
    void failGenericFrom(unsigned n, unsigned count = 1) {
        sim::AnswerFault fault;
        fault.kind = sim::AnswerFault::Kind::WrongStatus;
        fault.frameId = zelvik::BUS_FRAME_GENERIC;
        fault.first = n;
        fault.count = count;
        adapter.addFault(fault);
    }

    sim::Adapter adapter;
    std::shared_ptr<sim::SimBus> bus;
    std::unique_ptr<zelvik::Skelda> skelda;
};

}  // namespace zelvik_test
