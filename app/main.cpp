#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "commandLine.h"
#include "skelda.h"
#include "stopSignals.h"
#include "uploader.h"

namespace {

constexpr int statusWrongArguments = 255;
constexpr int statusUpdateFailed = 1;
// A failure thrown by the adapter object or its transport.
constexpr int statusAdapterFailure = 2;
// The shells' convention for a run ended by a signal.
constexpr int statusSignalBase = 128;

[[noreturn]] void wrongArguments() {
    std::cout << "Wrong arguments specified, please see ./ZELVIK_CAN_Flasher --help" << std::endl;
    exit(statusWrongArguments);  // NOLINT(concurrency-mt-unsafe): the flasher has one thread
}

void printUsage() {
    std::cout << "usage: ./ZELVIK_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud "
                 "<baud>] [--help]"
              << std::endl;
    std::cout << "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range "
                 "10 - 2047, baud should be 1M/2M/5M/8M, --wait flag is used to download firmware "
                 "directly from bootloader level"
              << std::endl;
    std::cout << "[--all --baud <baud>] - updates all drives available on the bus" << std::endl;
    std::cout << "[--help] - displays help message" << std::endl;
}

// Held by value: the adapter object's destructor is not virtual.
zelvik::Skelda openAdapter(zelvik::SkeldaBaudrate_E rate) {
    return zelvik::Skelda(rate, true, zelvik::USB, "");
}

void printIds(const std::vector<unsigned short>& ids, const std::vector<bool>& ok, bool wanted) {
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ok[i] == wanted) {
            std::cout << "[" << ids[i] << "] ";
        }
    }
    std::cout << std::endl;
}

int updateAll(zelvik::SkeldaBaudrate_E rate) {
    auto adapter = openAdapter(rate);
    zelvik::stopIfRequested();
    zelvik::Uploader uploader(&adapter);

    const std::vector<unsigned short> ids = adapter.ping();
    if (ids.empty()) {
        std::cout << "[SKELDA] Update failed. Please check the connections and try again"
                  << std::endl;
        return statusWrongArguments;
    }

    std::vector<bool> ok;
    for (unsigned short id : ids) {
        std::cout << "[SKELDA] Flashing drive [" << id << "] " << std::flush;
        ok.push_back(uploader.perform(id, false));
        std::cout << "[SKELDA] Drive [" << id << "] "
                  << (ok.back() ? "updated successfully" : "update failed") << std::endl;
        // The bootloader left the adapter at 1 Mbit/s.
        adapter.configSkeldaBaudrate(rate, false);
        // A stop signal ends the pause early, as it should.
        sleep(1);  // NOLINT(concurrency-mt-unsafe): the flasher has one thread
        zelvik::stopIfRequested();
    }

    std::cout << "[SKELDA] Summary:" << std::endl;
    std::cout << "[SKELDA] Update successful for drives: ";
    printIds(ids, ok, true);
    bool anyFailed = false;
    for (bool result : ok) {
        anyFailed = anyFailed || !result;
    }
    if (anyFailed) {
        std::cout << "[SKELDA] Update failed for drives: ";
        printIds(ids, ok, false);
        return statusUpdateFailed;
    }
    return 0;
}

int updateWaiting(int id) {
    {
        auto adapter = openAdapter(zelvik::BAUD_1M);
        zelvik::stopIfRequested();
        zelvik::Uploader uploader(&adapter);
        while (!uploader.perform(id, true)) {
            // Without the adapter no attempt can succeed; repeating would
            // only spin.
            if (adapter.adapterLost()) {
                std::cout
                    << "[SKELDA] Lost the Skelda adapter. Please check its USB connection and "
                       "try again."
                    << std::endl;
                return statusAdapterFailure;
            }
            std::cout << "[SKELDA] Please power-cycle the drive..." << std::endl;
        }
    }
    std::cout << "[SKELDA] Flashing Complete." << std::endl;
    return 0;
}

int updateOne(int id, zelvik::SkeldaBaudrate_E rate) {
    auto adapter = openAdapter(rate);
    zelvik::stopIfRequested();
    zelvik::Uploader uploader(&adapter);
    if (!uploader.perform(id, false)) {
        return statusUpdateFailed;
    }
    std::cout << "[SKELDA] Flashing Complete." << std::endl;
    return 0;
}

// Printed once the adapter object is gone and the port has its settings back.
int reportInterrupted(int signal) {
    std::cout << std::endl
              << "[SKELDA] Run interrupted by signal " << signal << " (" << sigdescr_np(signal)
              << ")." << std::endl;
    return statusSignalBase + signal;
}

// Every argument check ends the program before an adapter object exists, so
// exit() in wrongArguments never skips a destructor that restores the port.
int run(int argc, char** argv) {
    const CommandLine line = parseCommandLine(argc, argv);
    switch (line.form) {
        case CommandLine::HELP:
            printUsage();
            return statusWrongArguments;
        case CommandLine::ALL_DRIVES:
            return updateAll(line.rate);
        case CommandLine::ONE_DRIVE:
            return line.wait ? updateWaiting(line.id) : updateOne(line.id, line.rate);
        case CommandLine::WRONG_ARGUMENTS:
            break;
    }
    wrongArguments();
}

}  // namespace

int main(int argc, char** argv) {
    // The default timer slack of 50 us would more than double the 50 us
    // pause after each page and delay every answer's wake-up.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    zelvik::installStopSignals();
    // The failing step has printed its own message; unwinding here releases
    // the adapter object, whose transport restores the port's settings.
    try {
        return run(argc, argv);
    } catch (const zelvik::StopRequested& stop) {
        return reportInterrupted(stop.signal);
    } catch (...) {
        // A stop signal may make the step in flight fail first, for example
        // by ending the udevadm run it waited for.
        if (zelvik::stopSignal() != 0) {
            return reportInterrupted(zelvik::stopSignal());
        }
        return statusAdapterFailure;
    }
}
