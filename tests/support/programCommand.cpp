/*
 * Builds the command words for starting a program of this build, placing the emulator's words from
 * ZELVIK_EMULATOR in front when that is non-empty. The words are then either exec'd in place or
 * spawned with chosen standard descriptors. argvOf borrows pointers into the word vector, so each
 * caller keeps that vector alive until the exec or spawn.
 */
#include "programCommand.h"

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace zelvik_test {

namespace {

// The words point into `words`, which must outlive them.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

std::vector<std::string> commandWords(const std::string& program,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> words = programCommand(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

}  // namespace

std::vector<std::string> programCommand(const std::string& program) {
    std::istringstream emulator(ZELVIK_EMULATOR);
    std::vector<std::string> words;
    // The emulator command line is split on whitespace, so an empty one leaves the program alone
    // at the front.
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(program);
    return words;
}

void execProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words = commandWords(program, args);
    const std::vector<char*> argv = argvOf(words);
    // argv[0] is used as the path with no PATH lookup, so the first word must be a path that names
    // the program.
    execv(argv[0], argv.data());
}

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::array<int, 3>& childFds, char* const* env) {
    std::vector<std::string> words = commandWords(program, args);
    const std::vector<char*> argv = argvOf(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        // Only the slots given a descriptor are redirected. A -1 leaves the child with the test's
        // own descriptor in that slot.
        if (childFds[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, childFds[fd], fd);
    }
    pid_t pid = -1;
    const int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    // The actions are destroyed whether or not the spawn worked.
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        // posix_spawn returns its error number instead of setting errno, so the number goes to
        // strerror directly.
        throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(failure));
    }
    return pid;
}

}  // namespace zelvik_test
