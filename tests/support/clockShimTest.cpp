/*
 * Runs the clock probe as a child process with the clock shim preloaded and checks the step the
 * shim applies. runProbe forks, sets the step variables, captures the probe's two lines of clock
 * readings and its stderr, and waits for its status. The parameterised test checks that each
 * wall-clock column starts within the parent's own wall readings and shifts by the expected step
 * between the two lines, while steady_clock follows the wait. A second test checks that malformed
 * settings end the probe with status 2 and the shim's message.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "programCommand.h"

namespace {

constexpr long long second = 1000000000;
// steady_clock is the sixth and last number on each probe line.
constexpr size_t steadyColumn = 5;

struct ProbeRun {
    int status = -1;
    std::vector<std::vector<long long>> lines;  // the probe's clock lines
    std::string errors;
};

std::string readAll(int fd) {
    std::string text;
    char buf[512];
    // Reads until end of file, which comes only once every write end is closed.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void setOrUnset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

// The probe with the shim preloaded and the step settings given (null: unset).
ProbeRun runProbe(const char* step, const char* afterMs, int waitMs) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, the probe's stdout and stderr go to the pipes. Closing all four original
        // descriptors leaves the parent's read ends as the only readers.
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        setenv("LD_PRELOAD", ZELVIK_CLOCK_SHIM, 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Keeps any options already set and adds the one the shim needs under ASan.
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        setOrUnset("ZELVIK_CLOCK_STEP_S", step);
        setOrUnset("ZELVIK_CLOCK_STEP_AFTER_MS", afterMs);
        zelvik_test::execProgram(ZELVIK_CLOCK_PROBE, {std::to_string(waitMs)});
        // Reached only if the exec did not replace the process.
        _exit(127);
    }
    // Closing the parent's write ends lets readAll see end of file once the child exits.
    close(out[1]);
    close(err[1]);
    ProbeRun run;
    std::istringstream text(readAll(out[0]));
    run.errors = readAll(err[0]);
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::vector<long long> clocks;
        for (long long v; words >> v;) {
            clocks.push_back(v);
        }
        run.lines.push_back(clocks);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    // A death by signal maps to 128 plus the signal number, so it cannot be mistaken for exit
    // status 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
}

long long wallNow() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

struct StepCase {
    const char* name;
    const char* step;
    const char* afterMs;
    int waitMs;
    long long offsetAtStart;  // seconds, at the probe's first line
    long long stepBetween;    // seconds, from its first line to its second
};

class ClockShim : public testing::TestWithParam<StepCase> {};

TEST_P(ClockShim, StepsTheWallClockOnlyAndOnce) {
    const StepCase& c = GetParam();
    const long long before = wallNow();
    const ProbeRun run = runProbe(c.step, c.afterMs, c.waitMs);
    const long long after = wallNow();
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    ASSERT_EQ(run.lines[0].size(), 6u);
    ASSERT_EQ(run.lines[1].size(), 6u);
    const std::vector<long long>& first = run.lines[0];
    const std::vector<long long>& last = run.lines[1];
    const long long steady = last[steadyColumn] - first[steadyColumn];
    // The probe sleeps waitMs between its two lines. The 5 s bound is deliberately loose.
    EXPECT_GE(steady, c.waitMs * 1000000LL);
    EXPECT_LT(steady, c.waitMs * 1000000LL + 5 * second);
    // Columns: system_clock, CLOCK_REALTIME, CLOCK_REALTIME_COARSE, gettimeofday, time (whole
    // seconds).
    for (size_t column = 0; column < steadyColumn; ++column) {
        // time() reports whole seconds, so its column gets 1.1 s of slack. The other columns get
        // 0.2 s.
        const long long slack = column == 4 ? second + second / 10 : second / 5;
        const long long start = first[column] - c.offsetAtStart * second;
        EXPECT_GT(start, before - slack) << "column " << column;
        EXPECT_LT(start, after + slack) << "column " << column;
        // Subtracting the steady interval leaves only the step. For backAfterAWhile, about 1000 ms
        // of wall time minus 1000 ms of steady time, plus the −15 s step, gives −15 s.
        const long long stepped = last[column] - first[column] - steady;
        EXPECT_NEAR(stepped, c.stepBetween * second, slack) << "column " << column;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockShim,
                         testing::Values(StepCase{"backAfterAWhile", "-15", "500", 1000, 0, -15},
                                         StepCase{"forwardAtOnce", "+7", nullptr, 0, 7, 0},
                                         StepCase{"noneWithoutAStep", nullptr, "0", 0, 0, 0}),
                         [](const testing::TestParamInfo<StepCase>& info) {
                             return info.param.name;
                         });

TEST(ClockShimSettings, MalformedValueEndsTheProgramWithAMessage) {
    for (const auto& [step, after] : std::vector<std::pair<const char*, const char*>>{
             {"1.5", "0"}, {"", "0"}, {"-", "0"}, {"1234567890", "0"}, {"5", "-1"}, {"5", "1s"}}) {
        const ProbeRun run = runProbe(step, after, 0);
        EXPECT_EQ(run.status, 2) << step << " " << after;
        EXPECT_NE(run.errors.find("is not a whole number"), std::string::npos) << run.errors;
        // The shim reads its settings in a constructor that runs before the probe's main, so no
        // clock line is ever printed.
        EXPECT_TRUE(run.lines.empty());
    }
}

}  // namespace
