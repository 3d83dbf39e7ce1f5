#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "programCommand.h"

namespace {

struct Outcome {
    std::string output;
    int status = -1;
};

Outcome runProgram(const std::string& program) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        zelvik_test::execProgram(program, {});
        _exit(127);
    }
    close(out[1]);
    Outcome run;
    char buf[64];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A test binary of a cross build runs in the emulator; the programs it starts
// must run there too, and behave as the same processor's.
TEST(ProgramCommand, StartsAProgramOfThisBuild) {
    const Outcome run = runProgram(CHAR_SIGN_PROGRAM);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::is_signed<char>::value ? "signed char\n" : "unsigned char\n");
}

}  // namespace
