#pragma once

#include <string>

// Where the programs of the build are, and the directory for the
// simulator's image and log files and the clients' output.
struct BenchSetup {
    std::string sim;
    std::string flasher;
    std::string bareClient;
    std::string workDir;
};

// The simulator links its terminal here, inside the private /dev.
inline const std::string benchDevice = "/dev/ttyACM0";
