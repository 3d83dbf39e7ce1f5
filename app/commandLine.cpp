/*
 * Turns the program's words into a CommandLine without printing or exiting. The first word chooses
 * the form. --help decides alone, whatever follows it. --all needs exactly --baud and a rate word.
 * --id needs a drive id and then either a rate word as the fourth word, or a fifth word that is
 * --wait. Any other shape, a bad id or an unknown rate word leaves the default form,
 * WRONG_ARGUMENTS.
 */
#include "commandLine.h"

#include <cstring>

namespace {

constexpr long maxDriveId = 2047;

bool is(const char* word, const char* text) { return std::strcmp(word, text) == 0; }

// Only plain decimal digits name a drive; anything else is refused rather
// than read as some other id.
bool parseDriveId(const char* word, int& id) {
    if (*word == '\0') {
        return false;
    }
    long value = 0;
    for (const char* c = word; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + (*c - '0');
        // Checked after each digit, so the value never grows past 20470 and a long run of digits
        // cannot overflow; "2047" passes and "2048" fails here.
        if (value > maxDriveId) {
            return false;
        }
    }
    id = static_cast<int>(value);
    return true;
}

CommandLine withRate(CommandLine::Form form, int id, const char* word) {
    CommandLine line;
    const uint8_t rate = determineBaudrate(word);
    // An unknown rate word returns the untouched default line, whose form is WRONG_ARGUMENTS.
    if (rate == 0) {
        return line;
    }
    line.form = form;
    line.id = id;
    line.rate = static_cast<zelvik::SkeldaBaudrate_E>(rate);
    return line;
}

}  // namespace

uint8_t determineBaudrate(const char* word) {
    if (is(word, "1M")) {
        return zelvik::BAUD_1M;
    }
    if (is(word, "2M")) {
        return zelvik::BAUD_2M;
    }
    if (is(word, "5M")) {
        return zelvik::BAUD_5M;
    }
    if (is(word, "8M")) {
        return zelvik::BAUD_8M;
    }
    return 0;
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
    const int words = argc - 1;
    CommandLine wrong;
    if (words < 1) {
        return wrong;
    }
    if (is(argv[1], "--help")) {
        CommandLine help;
        help.form = CommandLine::HELP;
        return help;
    }
    if (is(argv[1], "--all") && words == 3 && is(argv[2], "--baud")) {
        return withRate(CommandLine::ALL_DRIVES, 0, argv[3]);
    }
    if (!is(argv[1], "--id") || (words != 4 && words != 5)) {
        return wrong;
    }
    int id = 0;
    if (!parseDriveId(argv[2], id)) {
        return wrong;
    }
    if (words == 4) {
        return withRate(CommandLine::ONE_DRIVE, id, argv[4]);
    }
    if (!is(argv[5], "--wait")) {
        return wrong;
    }
    CommandLine waiting;
    waiting.form = CommandLine::ONE_DRIVE;
    waiting.id = id;
    waiting.wait = true;
    return waiting;
}
