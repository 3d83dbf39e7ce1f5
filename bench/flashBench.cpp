// Time of one whole upload of the embedded image to a simulated drive with
// no added latency. Reads that fall short wait out their time-out as on the
// real transport, so any wait on the good path shows in the numbers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "sim/adapter.h"
#include "sim/simBus.h"
#include "skelda.h"
#include "uploader.h"

namespace {

constexpr int runs = 5;

double flashOnceMs() {
    sim::Adapter adapter;
    sim::Drive& drive = adapter.addDrive(12);
    auto bus = std::make_shared<sim::SimBus>(adapter);
    bus->setWaitOutTimeouts(true);
    zelvik::Skelda skelda(zelvik::BAUD_1M, false, bus);
    zelvik::Uploader uploader(&skelda);

    // The progress line goes to /dev/null meanwhile, not to the terminal.
    fflush(stdout);
    const int console = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = uploader.perform(12, false);
    const auto stop = std::chrono::steady_clock::now();
    fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);
    close(null);

    if (!ok || drive.programmedImage().size() != (zk55_bin_len + 2047) / 2048 * 2048) return -1;
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

int main() {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = flashOnceMs();
        if (ms < 0) {
            std::cerr << "flash-bench: the upload failed" << std::endl;
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::cout << "flash-bench: " << zk55_bin_len << " bytes, " << (zk55_bin_len + 2047) / 2048
              << " pages, " << runs << " runs: best " << times.front() << " ms, median "
              << times[runs / 2] << " ms, worst " << times.back() << " ms" << std::endl;
    return 0;
}
