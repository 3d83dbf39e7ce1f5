#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace flashertest {

struct ProgressStep {
    int percent;
    int bar;  // '|' characters of 60
};

// The numbers after each page, written out for the page counts the suite is
// built with: the images of the tests and of CI (73,848, 50,001, 4,096 and
// 2,048 bytes). Other counts are checked by the lines' format only.
inline const std::vector<ProgressStep>* knownProgress(size_t pages) {
    static const std::map<size_t, std::vector<ProgressStep>> table = {
        {1, {{100, 60}}},
        {2, {{50, 30}, {100, 60}}},
        {3, {{33, 20}, {66, 40}, {100, 60}}},
        {25,
         {{4, 2},   {8, 4},   {12, 7},  {16, 9},  {20, 12}, {24, 14}, {28, 16}, {32, 19}, {36, 21},
          {40, 24}, {44, 26}, {48, 28}, {52, 31}, {56, 33}, {60, 36}, {64, 38}, {68, 40}, {72, 43},
          {76, 45}, {80, 48}, {84, 50}, {88, 52}, {92, 55}, {96, 57}, {100, 60}}},
        {37,
         {{2, 1},   {5, 3},   {8, 4},   {10, 6},  {13, 8},  {16, 9},  {18, 11}, {21, 12}, {24, 14},
          {27, 16}, {29, 17}, {32, 19}, {35, 21}, {37, 22}, {40, 24}, {43, 25}, {45, 27}, {48, 29},
          {51, 30}, {54, 32}, {56, 34}, {59, 35}, {62, 37}, {64, 38}, {67, 40}, {70, 42}, {72, 43},
          {75, 45}, {78, 47}, {81, 48}, {83, 50}, {86, 51}, {89, 53}, {91, 55}, {94, 56}, {97, 58},
          {100, 60}}},
    };
    const auto found = table.find(pages);
    return found == table.end() ? nullptr : &found->second;
}

inline const std::string fullProgressLine =
    "\r[SKELDA] 100% [" + std::string(60, '|') + "] Downloading... \r\n";

inline std::string progressLine(ProgressStep step) {
    if (step.percent == 100) return fullProgressLine;
    std::string percent = std::to_string(step.percent);
    percent.insert(0, 3 - percent.size(), ' ');
    return "\r[SKELDA] " + percent + "% [" + std::string(step.bar, '|') +
           std::string(60 - step.bar, ' ') + "] Downloading... ";
}

// Without written-out numbers: `done` lines of the fixed format whose
// numbers never fall, below 100% except for a last page's literal line.
inline testing::AssertionResult hasProgressFormat(const std::string& progress, size_t done,
                                                  size_t pages) {
    static const std::regex line(R"(\r\[SKELDA\] ([ \d]{2}\d)% \[(\|*)( *)\] Downloading\.\.\. )");
    std::smatch match;
    auto at = progress.cbegin();
    int lastPercent = 0;
    size_t lastBar = 0;
    for (size_t n = 1; n <= done; ++n) {
        if (n == pages) {
            if (std::string(at, progress.cend()) != fullProgressLine) {
                return testing::AssertionFailure() << "line " << n << " is not the 100% line";
            }
            return testing::AssertionSuccess();
        }
        if (!std::regex_search(at, progress.cend(), match, line,
                               std::regex_constants::match_continuous) ||
            match[2].length() + match[3].length() != 60) {
            return testing::AssertionFailure() << "line " << n << " has not the progress format";
        }
        const int percent = std::stoi(match[1]);
        const size_t bar = static_cast<size_t>(match[2].length());
        if (percent < lastPercent || percent >= 100 || bar < lastBar) {
            return testing::AssertionFailure() << "line " << n << " shows " << percent << "%";
        }
        lastPercent = percent;
        lastBar = bar;
        at = match[0].second;
    }
    if (at != progress.cend()) return testing::AssertionFailure() << done << " lines and more";
    return testing::AssertionSuccess();
}

// `text` is `before`, then the progress lines after the first `done` of
// `pages` pages, then `after`.
inline testing::AssertionResult hasProgress(const std::string& text, const std::string& before,
                                            size_t done, size_t pages,
                                            const std::string& after = "") {
    const size_t around = before.size() + after.size();
    if (text.size() < around || text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0) {
        return testing::AssertionFailure() << "not framed by the expected text:\n" << text;
    }
    const std::string progress = text.substr(before.size(), text.size() - around);
    const std::vector<ProgressStep>* steps = knownProgress(pages);
    if (!steps) return hasProgressFormat(progress, done, pages) << "\nin:\n" << text;
    std::string expected;
    for (size_t n = 0; n < done; ++n) expected += progressLine((*steps)[n]);
    if (progress == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "progress lines differ:\n" << progress << "\nexpected:\n"
                                       << expected;
}

}  // namespace flashertest
