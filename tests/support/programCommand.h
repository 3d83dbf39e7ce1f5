#pragma once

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

}  // namespace zelvik_test
