// link-bench BUILD_DIR: the adapter link of the library and the flasher
// against a bare poll()/read() client, side by side in one run, as a table of
// medians and ratios next to the targets for the receive path. Run it
// through bench/link-bench.sh, which gives it a private /dev.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchSetup.h"
#include "benchTable.h"
#include "exchangeRace.h"
#include "flashRace.h"
#include "loopRace.h"
#include "simProcess.h"
#include "uploader.h"

namespace {

using Target = BenchTable::Target;

constexpr int flashRounds = 5;
constexpr int exchangeRounds = 100;
// The progress line reads these as exchangeRounds turns of exchangesPerTurn exchanges a side.
constexpr int exchangesPerTurn = 50;
constexpr int loopRounds = 5;
constexpr auto loopRunTime = std::chrono::milliseconds(1000);
// The boot drive shares one simulator with the loop drives, whose ids run from 11 to 26, so it
// must stay outside that range.
constexpr unsigned short bootDriveId = 100;
constexpr unsigned short firstLoopDriveId = 11;
constexpr unsigned latencyUs = 500;

// Passed to BenchTable with a Target kind; a row whose kind is Target::None carries a value that
// the row does not check.
constexpr double flashCpuTarget = 3.0;
constexpr double flashWallTargetWithLatency = 1.05;
constexpr double exchangeTarget = 1.5;
constexpr double loopRateTarget = 0.4;
constexpr size_t maxLoopDrives = 16;

// Removed with everything in it when the run ends.
class WorkDir {
public:
    WorkDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char name[] = "/tmp/link-bench.XXXXXX";
        if (!mkdtemp(name)) {
            throw std::runtime_error("cannot create a work directory in /tmp");
        }
        path = name;
    }
    // The directory is removed by the destructor, which also runs when main's try block throws,
    // before the handler prints the failure.
    ~WorkDir() { std::filesystem::remove_all(path); }
    std::string path;
};

std::string flashName(unsigned latency) {
    return latency ? "flash, " + std::to_string(latency) + " us latency" : "flash, no latency";
}

// Three rows per latency: wall time has a target only when latency is non-zero, CPU with children
// always has one, and the client's own CPU has none.
void addFlashRows(BenchTable& table, const BenchSetup& setup, unsigned latency) {
    const std::string name = flashName(latency);
    std::cout << "link-bench: " << name << ", " << flashRounds << " runs a side" << std::endl;
    const FlashRace race = raceFlashes(setup, latency, flashRounds);
    table.add(name + ": wall time", "s", 3, race.flasher.wallS, race.bare.wallS,
              latency ? Target::AtMost : Target::None, flashWallTargetWithLatency);
    table.add(name + ": CPU, children included", "s", 3, race.flasher.cpuS, race.bare.cpuS,
              Target::AtMost, flashCpuTarget);
    table.add(name + ": flasher's own CPU", "s", 3, race.flasher.ownCpuS, race.bare.ownCpuS);
}

void addExchangeRow(BenchTable& table) {
    std::cout << "link-bench: 66-byte answers, " << exchangeRounds << " x " << exchangesPerTurn
              << " a side" << std::endl;
    const ExchangeRace race = raceExchanges(bootDriveId, exchangeRounds, exchangesPerTurn);
    table.add("66-byte answer: one exchange", "us", 1, race.libraryUs, race.bareUs, Target::AtMost,
              exchangeTarget);
}

void addLoopRows(BenchTable& table, const std::vector<unsigned short>& canIds) {
    // The name reads "1 drive" or "N drives", as in "update loop, 4 drives".
    const std::string name = "update loop, " + std::to_string(canIds.size()) +
                             (canIds.size() == 1 ? " drive" : " drives");
    std::cout << "link-bench: " << name << ", " << loopRounds << " runs of " << loopRunTime.count()
              << " ms a side" << std::endl;
    const LoopRace race = raceUpdateLoops(canIds, loopRounds, loopRunTime);
    table.add(name + ": cycles per second", "/s", 0, race.library.cyclesPerS, race.bare.cyclesPerS,
              canIds.size() == maxLoopDrives ? Target::AtLeast : Target::None, loopRateTarget);
    table.add(name + ": CPU per cycle", "us", 1, race.library.cpuUsPerCycle,
              race.bare.cpuUsPerCycle);
}

// One simulator without wire time serves the single exchanges and the
// update loops: a drive waiting in its bootloader and 16 running their
// application.
void addLinkRows(BenchTable& table, const BenchSetup& setup) {
    std::vector<std::string> options = {"--link", benchDevice, "--drive",
                                        std::to_string(bootDriveId) + ",boot"};
    std::vector<unsigned short> loopIds;
    // The loop stops on the count, not the id: starting at 11 it adds ids 11 to 26, each as a
    // running drive.
    for (unsigned short id = firstLoopDriveId; loopIds.size() < maxLoopDrives; ++id) {
        loopIds.push_back(id);
        options.insert(options.end(), {"--drive", std::to_string(id)});
    }
    // The exchange and loop races take no setup and reach this simulator through benchDevice, so
    // it must be running before either starts and stay up until both end.
    SimProcess sim(setup.sim, options);
    addExchangeRow(table);
    // Each run takes a prefix of loopIds: 1 drive is id 11, 4 drives are ids 11 to 14, 16 drives
    // are all of them.
    for (size_t drives : {size_t{1}, size_t{4}, maxLoopDrives}) {
        addLoopRows(table, std::vector<unsigned short>(
                               loopIds.begin(), loopIds.begin() + static_cast<long>(drives)));
    }
    // Reached only when every row succeeded; if a row throws, the SimProcess destructor stops the
    // simulator without checking its status.
    if (!sim.stop()) {
        throw std::runtime_error("skelda-sim did not end cleanly");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: link-bench BUILD_DIR (run it through bench/link-bench.sh)"
                  << std::endl;
        return 2;
    }
    // The simulator links its terminal into /dev: only ever a private one.
    if (!std::getenv("ZELVIK_FAKE_UDEV")) {
        std::cerr
            << "link-bench: needs the private /dev of tests/support/devns; run bench/link-bench.sh"
            << std::endl;
        return 2;
    }
    const std::string build = argv[1];
    try {
        WorkDir work;
        // The simulator, the flasher and the bare client are all taken from BUILD_DIR, and the
        // scratch files of the runs go under the work directory.
        const BenchSetup setup = {build + "/sim/skelda-sim", build + "/app/ZELVIK_CAN_Flasher",
                                  build + "/bench/link-bench-bare", work.path};
        std::cout << "link-bench: the library and ZELVIK_CAN_Flasher against a bare client "
                     "(write, poll, read) on the same pty, taking turns; medians; image of "
                  << zk55_bin_len << " bytes" << std::endl;
        BenchTable table;
        // Flash rows without latency first, then with 500 us, then the single exchanges and update
        // loops on their shared simulator.
        addFlashRows(table, setup, 0);
        addFlashRows(table, setup, latencyUs);
        addLinkRows(table, setup);
        std::cout << std::endl;
        table.print(std::cout);
    } catch (const std::exception& e) {
        // Failures print on standard output and end with status 1, while a wrong command line ends
        // with 2.
        std::cout << "link-bench: FAILED: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
