#pragma once

#include <string>
#include <vector>

struct RunMeasure {
    int status = -1;     // exit status; -1 when a signal ended the program
    double wallS = 0;    // from starting it to its end
    double cpuS = 0;     // user + system time, the children it waited for included
    double ownCpuS = 0;  // the program's own (single) thread alone
};

// Runs the program argv[0] with its standard output in outputPath and waits
// for its end. Throws std::runtime_error when it cannot be started or
// measured.
RunMeasure runMeasured(const std::vector<std::string>& argv, const std::string& outputPath);
