#pragma once

#include <array>
#include <ostream>
#include <string>
#include <vector>

// The figures of one run, library against bare client, each with its ratio
// and, where the lead set one, the target for that ratio.
class BenchTable {
public:
    enum class Target { None, AtMost, AtLeast };

    void add(const std::string& figure, const std::string& unit, int decimals, double library,
             double bare, Target target = Target::None, double bound = 0);
    void print(std::ostream& out) const;

private:
    // Figure, library, bare client, ratio, target, met or missed.
    using Row = std::array<std::string, 6>;

    std::vector<Row> rows;
};
