/*
 * add collects rows of preformatted text, and print lays them out, counting the header row when it
 * measures column widths.
 */
#include "benchTable.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace {

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

}  // namespace

void BenchTable::add(const std::string& figure, const std::string& unit, int decimals,
                     double library, double bare, Target target, double bound) {
    // Library over bare: 120 against 100 gives 1.200x, which meets an AtMost bound of 1.25.
    const double ratio = library / bare;
    Row row = {figure,
               fixed(library, decimals) + " " + unit,
               fixed(bare, decimals) + " " + unit,
               fixed(ratio, 3) + "x",
               "",
               ""};
    // Without a target, the last two cells stay empty.
    if (target != Target::None) {
        const bool met = target == Target::AtMost ? ratio <= bound : ratio >= bound;
        row[4] = (target == Target::AtMost ? "<= " : ">= ") + fixed(bound, 2) + "x";
        row[5] = met ? "met" : "missed";
    }
    rows.push_back(row);
}

void BenchTable::print(std::ostream& out) const {
    std::vector<Row> lines = {{"figure", "library", "bare client", "library/bare", "target", ""}};
    lines.insert(lines.end(), rows.begin(), rows.end());
    std::array<size_t, 6> widths = {};
    for (const Row& r : lines) {
        for (size_t i = 0; i < r.size(); ++i) {
            widths[i] = std::max(widths[i], r[i].size());
        }
    }
    // The first column is left-aligned, the middle four are right-aligned to their widths, and the
    // last is printed unpadded so no trailing spaces follow.
    for (const Row& r : lines) {
        out << std::left << std::setw(static_cast<int>(widths[0])) << r[0] << std::right;
        for (size_t i = 1; i < r.size() - 1; ++i) {
            out << "  " << std::setw(static_cast<int>(widths[i])) << r[i];
        }
        out << "  " << r.back() << "\n";
    }
    out.flush();
}
