#pragma once

#include <chrono>
#include <vector>

// Medians over the runs of one side.
struct LoopFigures {
    double cyclesPerS;
    double cpuUsPerCycle;  // the process's user + system time
};

struct LoopRace {
    LoopFigures library;
    LoopFigures bare;
};

// The update loop with these drives, which must run their application on the
// simulator serving the bench device: the library's begin() to end() against
// the bare client's ping-pong of the same update frames, taking turns.
// Throws when a cycle goes unanswered.
LoopRace raceUpdateLoops(const std::vector<unsigned short>& canIds, int rounds,
                         std::chrono::milliseconds runTime);
