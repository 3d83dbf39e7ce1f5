// The flasher's command line: the input's NUL-separated pieces are the
// words after the program name.

#include <cstring>
#include <string>

#include "commandLine.h"
#include "fuzzSupport.h"

using namespace fuzz_support;

namespace {

// wordsOf stops after this many words, so pieces past the seventh never reach the parser or the
// rules.
constexpr size_t maxWords = 7;

// The outcome the rules predict; id, rate and wait are compared only for the one-drive and
// all-drives forms.
struct Expected {
    CommandLine::Form form;
    int id;
    int rate;
    bool wait;
};

const Expected wrong{CommandLine::WRONG_ARGUMENTS, 0, 0, false};

int rateOf(const std::string& word) {
    if (word == "1M") return 1;
    if (word == "2M") return 2;
    if (word == "5M") return 5;
    if (word == "8M") return 8;
    return 0;
}

// Plain decimal digits, leading zeros allowed, for a value up to 2047; else -1.
int idOf(const std::string& word) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return -1;
    // Leading zeros are stripped before the length check, so "0002047" gives 2047, "000" gives 0
    // and "2048" gives -1; at most four digits keep stoi far from overflow.
    const std::string digits = word.substr(std::min(word.find_first_not_of('0'), word.size()));
    if (digits.size() > 4) return -1;
    const int id = digits.empty() ? 0 : std::stoi(digits);
    return id <= 2047 ? id : -1;
}

// --help first; --all --baud <rate>; --id <id> <any> <rate>; --id <id> <any>
// <any> --wait, which runs at 1 Mbit/s.
Expected rulesFor(const std::vector<std::string>& w) {
    if (w.empty()) return wrong;
    if (w[0] == "--help") return {CommandLine::HELP, 0, 1, false};
    if (w[0] == "--all") {
        if (w.size() != 3 || w[1] != "--baud" || rateOf(w[2]) == 0) return wrong;
        return {CommandLine::ALL_DRIVES, 0, rateOf(w[2]), false};
    }
    if (w[0] != "--id" || (w.size() != 4 && w.size() != 5)) return wrong;
    const int id = idOf(w[1]);
    if (id < 0) return wrong;
    if (w.size() == 4 && rateOf(w[3]) != 0)
        return {CommandLine::ONE_DRIVE, id, rateOf(w[3]), false};
    // With --wait the rate is 1, and w[2] and w[3] may be any words.
    if (w.size() == 5 && w[4] == "--wait") return {CommandLine::ONE_DRIVE, id, 1, true};
    return wrong;
}

// Splits at each NUL: "a\0b" gives "a" and "b", a final NUL adds no empty word, "\0" alone gives
// one empty word, and an empty input gives none.
std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    while (start < size && words.size() < maxWords) {
        const auto* nul = static_cast<const char*>(std::memchr(text + start, '\0', size - start));
        const size_t end = nul != nullptr ? static_cast<size_t>(nul - text) : size;
        words.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> words = wordsOf(data, size);
    std::vector<const char*> argv{"ZELVIK_CAN_Flasher"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    // A null entry ends the vector as in a real argv; the argc passed below counts the program
    // name but not this entry.
    argv.push_back(nullptr);
    const CommandLine line = parseCommandLine(static_cast<int>(words.size() + 1), argv.data());

    const Expected expected = rulesFor(words);
    require(line.form == expected.form, "the form follows the rules");
    // For the help and wrong forms only the form is compared.
    if (line.form == CommandLine::ONE_DRIVE || line.form == CommandLine::ALL_DRIVES) {
        require(line.id == expected.id && line.rate == expected.rate && line.wait == expected.wait,
                "id, rate and wait follow the rules");
    }
    return 0;
}
