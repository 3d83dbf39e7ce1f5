#include "programCommand.h"

#include <unistd.h>

#include <sstream>

namespace zelvik_test {

std::vector<std::string> programCommand(const std::string& program) {
    std::istringstream emulator(ZELVIK_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(program);
    return words;
}

void execProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words = programCommand(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

}  // namespace zelvik_test
