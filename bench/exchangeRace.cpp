/*
 * Times one bootloader probe sent through the library's adapter object against the same probe sent
 * through BareLink, on the same bench device. Each side first runs a warm-up of 50 exchanges that
 * is thrown away. takeTurns then alternates which side goes first each round, and the medians of
 * the collected samples are returned. Any probe not answered OK ends the race with an exception.
 */
#include "exchangeRace.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bareLink.h"
#include "benchSetup.h"
#include "benchStats.h"
#include "exchangeScript.h"
#include "skelda.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int warmUpExchanges = 50;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void libraryTurn(zelvik::Skelda& adapter, unsigned short canId, const Exchange& probe, int count,
                 std::vector<double>& samples) {
    // The probe frame begins with the adapter's generic header; the library builds its own header,
    // so only the command after it is handed over.
    const char* payload = reinterpret_cast<const char*>(probe.frame.data()) + genericHeaderLength;
    const int length = static_cast<int>(probe.frame.size() - genericHeaderLength);
    char answer[zelvik::Skelda::maxDrivePayloadLen];
    for (int i = 0; i < count; ++i) {
        // Cleared each time, so an earlier OK cannot let a silent exchange pass the strcmp.
        std::memset(answer, 0, sizeof answer);
        const Clock::time_point start = Clock::now();
        const bool answered =
            adapter.sendGenericFDCanFrame(canId, length, payload, answer, probe.timeoutMs);
        // The clock stops before the answer is checked, so only the exchange itself is timed.
        samples.push_back(microsecondsSince(start));
        if (!answered || std::strcmp(answer, "OK") != 0) {
            throw std::runtime_error("the library's probe " + std::to_string(i + 1) +
                                     " was not answered \"OK\"");
        }
    }
}

void bareTurn(BareLink& link, const Exchange& probe, int count, std::vector<double>& samples) {
    uint8_t answer[genericAnswerLength];
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        const bool answered = link.exchange(probe, answer);
        samples.push_back(microsecondsSince(start));
        if (!answered) {
            throw std::runtime_error("the bare client's probe " + std::to_string(i + 1) +
                                     " was not answered \"OK\"");
        }
    }
}

}  // namespace

ExchangeRace raceExchanges(unsigned short bootDriveId, int rounds, int exchangesPerTurn) {
    zelvik::Skelda adapter(zelvik::BAUD_1M, false, zelvik::USB, "");
    BareLink link(benchDevice);
    const Exchange probe = probeExchange(bootDriveId);
    std::vector<double> library, bare, warmUp;
    libraryTurn(adapter, bootDriveId, probe, warmUpExchanges, warmUp);
    bareTurn(link, probe, warmUpExchanges, warmUp);
    // Each side collects rounds times exchangesPerTurn samples.
    library.reserve(static_cast<size_t>(rounds * exchangesPerTurn));
    bare.reserve(library.capacity());
    takeTurns(
        rounds, [&] { libraryTurn(adapter, bootDriveId, probe, exchangesPerTurn, library); },
        [&] { bareTurn(link, probe, exchangesPerTurn, bare); });
    return {median(library), median(bare)};
}
