#pragma once

#include <cstdint>

#include "skelda.h"

// What the flasher's words ask for, decided without printing or exiting, so
// that main alone talks to the operator.
struct CommandLine {
    enum Form { WRONG_ARGUMENTS, HELP, ALL_DRIVES, ONE_DRIVE };

    Form form = WRONG_ARGUMENTS;
    int id = 0;
    // The waiting form runs at 1 Mbit/s whatever its rate word.
    zelvik::SkeldaBaudrate_E rate = zelvik::BAUD_1M;
    bool wait = false;
};

// 0 for a word that names no data rate.
uint8_t determineBaudrate(const char* word);
CommandLine parseCommandLine(int argc, const char* const* argv);
