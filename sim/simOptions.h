#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/adapter.h"

namespace sim {

struct DriveOptions {
    uint16_t canId = 0;
    uint8_t rate = 1;
    uint32_t firmware = versionWord(2, 4, 0, 'r');
    std::optional<uint32_t> versionAfterBoot;
    std::optional<uint16_t> status;
    bool startInBootloader = false;
    std::string imageOut;
    Drive::Faults faults;
};

struct Options {
    std::vector<DriveOptions> drives;
    AdapterConfig adapter;
    std::vector<AnswerFault> faults;
    bool sealed = false;
    unsigned vanishAfter = 0;  // 0: never
    TimingModel timing;
    unsigned quietGapMs = 20;
    std::string link;
    std::string log;
    std::vector<uint8_t> stale;  // waiting for the host before it opens the terminal
    bool stdinControl = false;
    bool help = false;
};

class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws OptionError with a message for the user.
Options parseOptions(const std::vector<std::string>& args);
std::string usage();

// "2.4.0r" (tag 'r' when left out) into a version word.
uint32_t parseVersion(const std::string& text);

// Builds the adapter and its drives as the options say.
void configure(Adapter& adapter, const Options& options);

}  // namespace sim
