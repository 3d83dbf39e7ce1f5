/*
 * Median of timing samples, and a runner that interleaves the two sides.
 */
#include "benchStats.h"

#include <algorithm>

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: {1, 3, 5, 7} gives 4.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void takeTurns(int rounds, const std::function<void()>& library,
               const std::function<void()>& bare) {
    for (int round = 0; round < rounds; ++round) {
        const bool libraryFirst = round % 2 == 0;
        (libraryFirst ? library : bare)();
        (libraryFirst ? bare : library)();
    }
}
