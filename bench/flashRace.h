#pragma once

#include "benchSetup.h"

// Medians over the runs of one side.
struct FlashFigures {
    double wallS;
    double cpuS;     // children included
    double ownCpuS;  // the client's own process alone
};

struct FlashRace {
    FlashFigures flasher;
    FlashFigures bare;
};

constexpr unsigned short flashDriveId = 12;

// Whole flashes of the embedded image, ZELVIK_CAN_Flasher and the bare client
// taking turns, each against a fresh simulator with the CAN-FD wire-time
// model at 1 Mbit/s and this link latency each way. Throws when a run did not
// really flash the drive.
FlashRace raceFlashes(const BenchSetup& setup, unsigned latencyUs, int rounds);
