/*
 * Measures the update loop with a set of drives two ways, the library's Skelda running begin() to
 * end() and a bare client trading the same update frame back and forth, and takes medians over the
 * rounds. Each side runs for warmUp unmeasured, takes a Snapshot of its cycle count and the
 * process's CPU time, runs for runTime, takes another, and between turns the pair into cycles per
 * second and CPU microseconds per cycle. The library side counts cycles through each drive's
 * responseHook into atomic counters that outlive the adapter; the bare side counts its own
 * answered frames. Failures throw through fail.
 */
#include "loopRace.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bareLink.h"
#include "benchSetup.h"
#include "benchStats.h"
#include "exchangeScript.h"
#include "skelda.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto warmUp = std::chrono::milliseconds(200);
// After the last snapshot the library's counter must still advance within this time, proving the
// loop had not stopped.
constexpr auto stillRunningCheck = std::chrono::milliseconds(50);
constexpr int updateTimeoutMs = 100;
constexpr int setUpAttempts = 3;
// How long discardInput drains late answers after a failed set-up.
constexpr int lateAnswerMs = 100;
// The bare client's set-up is not measured: it waits out the machine's noise.
constexpr int patientTimeoutMs = 100;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Snapshot {
    Clock::time_point at;
    double cpuS;
    unsigned long cycles;
};

Snapshot snapshot(unsigned long cycles) {
    rusage usage{};
    // RUSAGE_SELF covers every thread of this process, so the library's loop threads count toward
    // the CPU time.
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {Clock::now(), cpu, cycles};
}

LoopFigures between(const Snapshot& first, const Snapshot& last) {
    // With 5000 cycles in 1.0 s and 0.2 s of CPU, the figures are 5000 cycles per second and 0.2 *
    // 1e6 / 5000 = 40 us per cycle; zero cycles throws before any division.
    const double cycles = static_cast<double>(last.cycles - first.cycles);
    if (cycles == 0) {
        fail("no update cycle was answered");
    }
    return {cycles / std::chrono::duration<double>(last.at - first.at).count(),
            (last.cpuS - first.cpuS) * 1e6 / cycles};
}

using Counters = std::vector<std::atomic<unsigned long>>;

bool setUpLoop(zelvik::Skelda& adapter, const std::vector<unsigned short>& canIds,
               Counters& answered) {
    // Adding stops at the first drive the adapter refuses; the hooks go on only after all are
    // added.
    for (unsigned short id : canIds) {
        if (!adapter.addZk55(id, false)) {
            return false;
        }
    }
    for (size_t i = 0; i < canIds.size(); ++i) {
        // Each hook captures its own index, so each drive increments only its own counter;
        // answered is captured by reference and must outlive the adapter.
        adapter.getZk55FromList(canIds[i]).responseHook = [&answered, i] { ++answered[i]; };
    }
    return adapter.begin();
}

// The library waits 2 ms for an added drive's answer, less than this shared
// machine's worst scheduling delays; a set-up that misses an answer starts
// over once the late answers are gone.
std::unique_ptr<zelvik::Skelda> startLibraryLoop(const std::vector<unsigned short>& canIds,
                                                 Counters& answered) {
    for (int attempt = 1;; ++attempt) {
        auto adapter = std::make_unique<zelvik::Skelda>(zelvik::BAUD_1M, false, zelvik::USB, "");
        if (setUpLoop(*adapter, canIds, answered)) {
            return adapter;
        }
        // The failed adapter is destroyed before a BareLink opens the same device to drain the
        // late answers.
        adapter.reset();
        if (attempt == setUpAttempts) {
            fail("the library could not set up its update loop");
        }
        std::cout << "link-bench: the library's update-loop set-up missed an answer; starting over"
                  << std::endl;
        BareLink(benchDevice).discardInput(lateAnswerMs);
    }
}

LoopFigures libraryLoop(const std::vector<unsigned short>& canIds,
                        std::chrono::milliseconds runTime) {
    // Each drive counts the replies taken into its state; the counters
    // outlive the adapter object and its loop threads.
    Counters answered(canIds.size());
    const std::unique_ptr<zelvik::Skelda> adapter = startLibraryLoop(canIds, answered);
    std::this_thread::sleep_for(warmUp);
    // The last drive's counter stands for the cycle count of the whole loop.
    const Snapshot first = snapshot(answered.back());
    std::this_thread::sleep_for(runTime);
    const Snapshot last = snapshot(answered.back());
    std::this_thread::sleep_for(stillRunningCheck);
    const bool stillRunning = answered.back() > last.cycles;
    if (!adapter->end() || !stillRunning) {
        fail("the library's update loop stopped early or did not end");
    }
    const auto [fewest, most] = std::minmax_element(answered.begin(), answered.end());
    // The counters may differ by one, as a snapshot can fall between two drives' replies within
    // one cycle.
    if (*most - *fewest > 1) {
        fail("the library's update loop left drives unanswered");
    }
    return between(first, last);
}

LoopFigures bareLoop(const std::vector<unsigned short>& canIds, std::chrono::milliseconds runTime) {
    BareLink link(benchDevice);
    // One byte plus one 36-byte block per drive: with 4 drives, 145 bytes.
    std::vector<uint8_t> answer(1 + updateBlockSize * canIds.size());
    for (Exchange step : updateModeExchanges(canIds)) {
        // step is a copy, so raising its time-out to at least patientTimeoutMs leaves the script
        // untouched.
        step.timeoutMs = std::max(step.timeoutMs, patientTimeoutMs);
        if (!link.exchange(step, answer.data())) {
            fail("the adapter refused the bare client's frame " + std::to_string(step.frame[0]));
        }
    }
    const std::vector<uint8_t> frame = idleUpdateFrame(canIds);
    unsigned long cycles = 0;
    auto runUntil = [&](Clock::time_point end) {
        while (Clock::now() < end) {
            // Every frame must be answered within updateTimeoutMs and hold a reply block from each
            // drive, or the run throws.
            if (!link.exchange(frame.data(), frame.size(), answer.data(), answer.size(),
                               updateTimeoutMs) ||
                !everyDriveReplied(canIds, answer.data())) {
                fail("the bare client's update frame " + std::to_string(cycles + 1) +
                     " was not answered");
            }
            ++cycles;
        }
    };
    runUntil(Clock::now() + warmUp);
    const Snapshot first = snapshot(cycles);
    // The measured window starts at the first snapshot's time, so it spans the same interval as
    // the CPU figures.
    runUntil(first.at + runTime);
    const Snapshot last = snapshot(cycles);
    // Update mode is ended after the last snapshot, so this exchange is not counted.
    if (!link.exchange(endUpdateModeExchange(), answer.data())) {
        fail("the adapter did not end the bare client's update mode");
    }
    return between(first, last);
}

LoopFigures medians(const std::vector<LoopFigures>& runs) {
    std::vector<double> rate, cpu;
    for (const LoopFigures& f : runs) {
        rate.push_back(f.cyclesPerS);
        cpu.push_back(f.cpuUsPerCycle);
    }
    return {median(rate), median(cpu)};
}

}  // namespace

LoopRace raceUpdateLoops(const std::vector<unsigned short>& canIds, int rounds,
                         std::chrono::milliseconds runTime) {
    std::vector<LoopFigures> library, bare;
    // The two sides alternate through takeTurns, and each round starts a fresh adapter or link.
    takeTurns(
        rounds, [&] { library.push_back(libraryLoop(canIds, runTime)); },
        [&] { bare.push_back(bareLoop(canIds, runTime)); });
    return {medians(library), medians(bare)};
}
