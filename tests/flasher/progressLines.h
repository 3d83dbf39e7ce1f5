#pragma once

#include <gtest/gtest.h>

#include <map>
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
        {37, {{2, 1},   {5, 3},   {8, 4},   {10, 6},  {13, 8},  {16, 9},  {18, 11}, {21, 12},
              {24, 14}, {27, 16}, {29, 17}, {32, 19}, {35, 21}, {37, 22}, {40, 24}, {43, 25},
              {45, 27}, {48, 29}, {51, 30}, {54, 32}, {56, 34}, {59, 35}, {62, 37}, {64, 38},
              {67, 40}, {70, 42}, {72, 43}, {75, 45}, {78, 47}, {81, 48}, {83, 50}, {86, 51},
              {89, 53}, {91, 55}, {94, 56}, {97, 58}, {100, 60}}},
    };
    const auto found = table.find(pages);
    return found == table.end() ? nullptr : &found->second;
}

// "\r[SKELDA] ", three columns of percent, "% [", the bar of 60, "] Downloading... ".
constexpr size_t progressLineSize = 10 + 3 + 3 + 60 + 17;

inline const std::string fullProgressLine =
    "\r[SKELDA] 100% [" + std::string(60, '|') + "] Downloading... \r\n";

inline std::string progressLine(ProgressStep step) {
    if (step.percent == 100) return fullProgressLine;
    std::string percent = std::to_string(step.percent);
    percent.insert(0, 3 - percent.size(), ' ');
    return "\r[SKELDA] " + percent + "% [" + std::string(step.bar, '|') +
           std::string(60 - step.bar, ' ') + "] Downloading... ";
}

// One line of the fixed format from `at`: its percent and bar width, or
// false when the text there has another shape.
inline bool readProgressLine(const std::string& text, size_t at, ProgressStep& step) {
    static const std::string head = "\r[SKELDA] ";
    static const std::string tail = "] Downloading... ";
    if (text.size() < at + progressLineSize || text.compare(at, head.size(), head) != 0 ||
        text.compare(at + progressLineSize - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string percent = text.substr(at + head.size(), 3);
    const size_t digits = percent.find_first_not_of(' ');
    if (digits == std::string::npos ||
        percent.find_first_not_of("0123456789", digits) != std::string::npos ||
        text.compare(at + head.size() + 3, 3, "% [") != 0) {
        return false;
    }
    const std::string bar = text.substr(at + head.size() + 6, 60);
    const size_t filled = bar.find_first_not_of('|');
    if (filled != std::string::npos && bar.find_first_not_of(' ', filled) != std::string::npos) {
        return false;
    }
    step = {std::stoi(percent), static_cast<int>(filled == std::string::npos ? 60 : filled)};
    return true;
}

// Without written-out numbers: `done` lines of the fixed format whose
// numbers never fall, below 100% except for a last page's literal line.
inline testing::AssertionResult hasProgressFormat(const std::string& progress, size_t done,
                                                  size_t pages) {
    size_t at = 0;
    ProgressStep last = {0, 0};
    for (size_t n = 1; n <= done; ++n) {
        if (n == pages) {
            if (progress.substr(at) == fullProgressLine) return testing::AssertionSuccess();
            return testing::AssertionFailure() << "line " << n << " is not the 100% line";
        }
        ProgressStep step = {0, 0};
        if (!readProgressLine(progress, at, step)) {
            return testing::AssertionFailure() << "line " << n << " has not the progress format";
        }
        if (step.percent < last.percent || step.percent >= 100 || step.bar < last.bar) {
            return testing::AssertionFailure()
                   << "line " << n << " shows " << step.percent << "% and a bar of " << step.bar;
        }
        last = step;
        at += progressLineSize;
    }
    if (at != progress.size()) return testing::AssertionFailure() << done << " lines and more";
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
    return testing::AssertionFailure() << "progress lines differ:\n"
                                       << progress << "\nexpected:\n"
                                       << expected;
}

}  // namespace flashertest
