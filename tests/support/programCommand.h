#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace zelvik_test {

// The words that start `program`, a program of this build, from a test: the
// program alone on a native build; behind the emulator's command line on a
// cross build, whose programs the machine cannot start by itself.
std::vector<std::string> programCommand(const std::string& program);

// execv() of programCommand(program) followed by `args`; returns only when
// the exec fails.
void execProgram(const std::string& program, const std::vector<std::string>& args);

// posix_spawn() of programCommand(program) followed by `args`, with the
// environment `env` and the child's descriptors 0 to 2 taken from
// `childFds` where one is given (-1 keeps the test's own). Throws
// std::runtime_error when it cannot start.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::array<int, 3>& childFds, char* const* env);

}  // namespace zelvik_test
