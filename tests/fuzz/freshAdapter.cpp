/*
 * The linker routes nanosleep to __wrap_nanosleep, which returns 0 at once while a Building guard
 * lives inside freshAdapter and otherwise passes each call on to the real nanosleep.
 */
#include "freshAdapter.h"

#include <time.h>

extern "C" {
int __real_nanosleep(const timespec* duration, timespec* left);
int __wrap_nanosleep(const timespec* duration, timespec* left);
}

namespace {

// One thread only: the fuzz targets run their inputs one after another.
bool building = false;

struct Building {
    Building() { building = true; }
    ~Building() { building = false; }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
};

}  // namespace

int __wrap_nanosleep(const timespec* duration, timespec* left) {
    return building ? 0 : __real_nanosleep(duration, left);
}

namespace fuzz_support {

std::unique_ptr<FreshAdapter> freshAdapter(zelvik::SkeldaBaudrate_E rate, bool verbose,
                                           std::shared_ptr<zelvik::Bus> bus) {
    // The guard clears the flag as the function returns, even when the constructor throws.
    const Building pausesSkipped;
    return std::make_unique<FreshAdapter>(rate, verbose, std::move(bus));
}

}  // namespace fuzz_support
