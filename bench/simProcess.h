#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A skelda-sim of its own for one measurement: started by the constructor,
// which returns once the simulator says it is ready.
class SimProcess {
public:
    SimProcess(const std::string& program, const std::vector<std::string>& options);  // throws
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Ends it; true when it ended with status 0, its image and log files
    // written.
    bool stop();

private:
    void waitUntilReady(int output);

    pid_t pid = -1;
};
