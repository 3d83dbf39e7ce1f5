/*
 * Turns the simulator's command-line words into an Options value and applies it to an Adapter
 * through configure; the first bad word throws OptionError with a message naming it. --drive and
 * --fault take comma lists whose first item is the drive id or fault kind and whose other items
 * are key=value settings or bare flags. Numbers are plain decimal digits with an upper bound for
 * each field, while versions, rates and hex byte strings have parsers of their own. usage() holds
 * the help text that describes the options.
 */
#include "sim/simOptions.h"

#include <cctype>
#include <map>
#include <sstream>

namespace sim {

namespace {

[[noreturn]] void bad(const std::string& message) { throw OptionError(message); }

// Only decimal digits pass, so signs, spaces and hex are refused before any conversion.
unsigned long parseNumber(const std::string& text, const std::string& what, unsigned long max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        bad(what + ": '" + text + "' is not a number");
    }
    // More than nine digits is refused without converting, which keeps stoul from overflowing and
    // also turns away a zero-padded "0000000001"; shorter text is checked by value, e.g. 70000
    // fails as a drive id with max 65535.
    if (text.size() > 9 || std::stoul(text) > max) {
        bad(what + ": " + text + " is above " + std::to_string(max));
    }
    return std::stoul(text);
}

uint8_t parseRate(const std::string& text) {
    // A trailing 'M' is optional, so "5" and "5M" both pass; the digit itself is returned, e.g.
    // "8M" gives 8, while "10M" or "M" are refused.
    const std::string digits =
        !text.empty() && text.back() == 'M' ? text.substr(0, text.size() - 1) : text;
    if (digits != "1" && digits != "2" && digits != "5" && digits != "8") {
        bad("rate '" + text + "': use 1M, 2M, 5M or 8M");
    }
    return static_cast<uint8_t>(digits[0] - '0');
}

// "first,key=value,flag,..." into the first word and a key list.
std::vector<std::pair<std::string, std::string>> splitSpec(const std::string& spec,
                                                           std::string& first) {
    // An empty spec leaves first as the caller set it; getline keeps empty items between commas
    // but none after a trailing comma; only the first '=' splits, so "a=b=c" gives key "a" and
    // value "b=c", and an item without '=' gets an empty value.
    std::vector<std::pair<std::string, std::string>> items;
    std::stringstream in(spec);
    std::string item;
    bool isFirst = true;
    while (std::getline(in, item, ',')) {
        if (isFirst) {
            first = item;
            isFirst = false;
            continue;
        }
        const size_t eq = item.find('=');
        items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    return items;
}

std::pair<unsigned long, unsigned long> parsePair(const std::string& text,
                                                  const std::string& what) {
    // Without a colon the count is 1; "7:0" gives page 7 with count 0, which the help text
    // describes as always. Both parts are bounded by 100000.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return {parseNumber(text, what, 100000), 1};
    }
    return {parseNumber(text.substr(0, colon), what, 100000),
            parseNumber(text.substr(colon + 1), what + " times", 100000)};
}

void needValue(const std::string& key, const std::string& value, bool wanted) {
    // Flags must come bare and other keys need a non-empty value, so "boot=1" and "rate=" are both
    // refused.
    if (wanted && value.empty()) {
        bad("'" + key + "' needs a value");
    }
    if (!wanted && !value.empty()) {
        bad("'" + key + "' takes no value");
    }
}

DriveOptions parseDrive(const std::string& spec) {
    DriveOptions d;
    std::string id;
    const auto items = splitSpec(spec, id);
    d.canId = static_cast<uint16_t>(parseNumber(id, "drive id", 65535));
    for (const auto& [key, value] : items) {
        // Any key not in this flag list is held to needing a value, so an unknown bare word such
        // as "foo" fails with "needs a value" rather than the unknown-setting message.
        const bool flag = key == "boot" || key == "refuse-restart" || key == "silent";
        needValue(key, value, !flag);
        if (key == "rate") {
            d.rate = parseRate(value);
        } else if (key == "fw") {
            d.firmware = parseVersion(value);
        } else if (key == "after-boot") {
            d.versionAfterBoot = parseVersion(value);
        } else if (key == "status") {
            // Bounded to 16 bits; configure writes it into register 0x805 low byte first.
            d.status = static_cast<uint16_t>(parseNumber(value, "status", 65535));
        } else if (key == "image-out") {
            d.imageOut = value;
        } else if (key == "boot") {
            d.startInBootloader = true;
        } else if (key == "refuse-restart") {
            d.faults.refuseRestart = true;
        } else if (key == "silent") {
            d.faults.silent = true;
        } else if (key == "ignore-probes") {
            d.faults.ignoreProbes =
                static_cast<unsigned>(parseNumber(value, "ignore-probes", 100000));
        } else if (key == "fail-chunk") {
            // PAGE:CHUNK[:TIMES]
            const size_t colon = value.find(':');
            // The page is the text before the first colon and the rest goes to parsePair, so
            // "3:31:2" means page 3, chunk 31, twice, while "3" alone is refused.
            if (colon == std::string::npos) {
                bad("fail-chunk: use PAGE:CHUNK[:TIMES]");
            }
            const unsigned long page =
                parseNumber(value.substr(0, colon), "fail-chunk page", 100000);
            const auto [chunk, times] = parsePair(value.substr(colon + 1), "fail-chunk chunk");
            // The chunk must be below Drive::chunksPerPage; the page has no bound beyond
            // parseNumber's.
            if (chunk >= Drive::chunksPerPage) {
                bad("fail-chunk: a page has chunks 0 to 31");
            }
            d.faults.failChunk =
                std::make_pair(static_cast<uint32_t>(page), static_cast<uint32_t>(chunk));
            d.faults.failChunkTimes = static_cast<unsigned>(times);
        } else if (key == "refuse-crc") {
            const auto [page, times] = parsePair(value, "refuse-crc page");
            d.faults.refusePage = static_cast<uint32_t>(page);
            d.faults.refusePageTimes = static_cast<unsigned>(times);
        } else {
            bad("unknown drive setting '" + key + "'");
        }
    }
    return d;
}

AnswerFault parseFault(const std::string& spec) {
    using Kind = AnswerFault::Kind;
    static const std::map<std::string, Kind> kinds = {{"drop", Kind::Drop},
                                                      {"truncate", Kind::Truncate},
                                                      {"wrong-echo", Kind::WrongEcho},
                                                      {"wrong-status", Kind::WrongStatus},
                                                      {"bad-seal", Kind::BadSeal},
                                                      {"delay", Kind::Delay},
                                                      {"twice", Kind::Twice}};
    std::string kind;
    const auto items = splitSpec(spec, kind);
    const auto it = kinds.find(kind);
    // A misspelled or missing kind fails here, before any setting is checked.
    if (it == kinds.end()) {
        bad("unknown fault '" + kind + "'");
    }
    AnswerFault f;
    f.kind = it->second;
    bool delayGiven = false;
    for (const auto& [key, value] : items) {
        // Every fault setting needs a value; there are no bare flags here.
        needValue(key, value, true);
        if (key == "answer") {
            f.first = static_cast<unsigned>(parseNumber(value, "answer", 100000000));
            // Answers are numbered from 1, so 0 is refused; a count of 0 is accepted, which the
            // help text reads as all answers.
            if (f.first == 0) {
                bad("answer: answers count from 1");
            }
        } else if (key == "count") {
            f.count = static_cast<unsigned>(parseNumber(value, "count", 100000000));
        } else if (key == "frame") {
            f.frameId = static_cast<uint8_t>(parseNumber(value, "frame", 255));
        } else if (key == "len") {
            f.length = parseNumber(value, "len", 4096);
        } else if (key == "delay-ms" || key == "delay-us") {
            if (delayGiven) {
                bad("give one delay-ms or delay-us");
            }
            delayGiven = true;
            const unsigned long scale = key == "delay-ms" ? 1000 : 1;
            // Both keys fill delayUs, so only one may appear; delay-ms is bounded by 60000 before
            // it is scaled, keeping either form at most 60 s, e.g. delay-ms=50 gives 50000 us.
            f.delayUs = static_cast<uint32_t>(parseNumber(value, key, 60000000 / scale) * scale);
        } else {
            bad("unknown fault setting '" + key + "'");
        }
    }
    return f;
}

// Hex digit pairs, e.g. "0102ff".
std::vector<uint8_t> parseHex(const std::string& text, const std::string& what, size_t maxBytes) {
    const bool hex = text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // The characters are checked before the length so each pair later parses as one hex byte, e.g.
    // "0a" gives 10; an odd count such as "abc" is refused.
    if (text.empty() || text.size() % 2 != 0 || !hex) {
        bad(what + ": '" + text + "' is not hex bytes, e.g. 0102ff");
    }
    // Each pair is one byte, so the bound is half the text length; --stale allows 1024.
    if (text.size() / 2 > maxBytes) {
        bad(what + ": more than " + std::to_string(maxBytes) + " bytes");
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

uint32_t parseVersion(const std::string& text) {
    // MAJOR.MINOR.REVISION of one to three digits each, then at most one tag character.
    uint8_t parts[3] = {};
    size_t at = 0;
    bool ok = true;
    // Each of the three parts takes one to three digits and must be at most 255; the first two
    // must be followed by '.'.
    for (int i = 0; i < 3 && ok; ++i) {
        const size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 &&
               std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        }
        // text[at++] steps past the dot when it matches; when it does not, ok is false and the
        // loop ends, so the extra step is never used.
        ok = at > start && value <= 255 && (i == 2 || (at < text.size() && text[at++] == '.'));
        parts[i] = static_cast<uint8_t>(value);
    }
    const size_t rest = ok ? text.size() - at : 0;
    // After the revision at most one character may remain, taken as the tag, and it may not be
    // white space; none gives 'r'. E.g. "2.4.0" and "2.4.0r" give the same word, while "2.4.0rc",
    // "1234.0.0" and "256.0.0" fail.
    if (!ok || rest > 1 || (rest == 1 && std::isspace(static_cast<unsigned char>(text[at])))) {
        bad("version '" + text +
            "': use MAJOR.MINOR.REVISION followed by a tag letter, e.g. 2.4.0r");
    }
    return versionWord(parts[0], parts[1], parts[2], rest ? text[at] : 'r');
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next word as this option's value, even one starting with "--", and throws
        // when the list has ended.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                bad(a + " needs a value");
            }
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--drive") {
            o.drives.push_back(parseDrive(value()));
        } else if (a == "--image-out") {
            // Applies to the latest --drive and overrides an image-out= in its spec, so in
            // "--drive 1 --drive 2 --image-out f" the file belongs to drive 2.
            if (o.drives.empty()) {
                bad("--image-out belongs to a --drive given before it");
            }
            o.drives.back().imageOut = value();
        } else if (a == "--adapter-version") {
            o.adapter.version = parseVersion(value());
        } else if (a == "--serial") {
            o.adapter.serial = value();
            // An empty serial, or one holding '=' or a line break, is refused.
            if (o.adapter.serial.empty() ||
                o.adapter.serial.find_first_of("=\n") != std::string::npos) {
                bad("--serial: give a serial number without '=' or line breaks");
            }
        } else if (a == "--rate") {
            o.adapter.powerUpRate = parseRate(value());
        } else if (a == "--uart") {
            o.sealed = true;
        } else if (a == "--fault") {
            o.faults.push_back(parseFault(value()));
        } else if (a == "--drop-answer") {
            // Drops answer N only: a Drop fault starting at N with count 1.
            o.faults.push_back({AnswerFault::Kind::Drop,
                                static_cast<unsigned>(parseNumber(value(), a, 100000000)), 1});
        } else if (a == "--drop-after") {
            // Starts one past N with count 0, which the help text gives as every answer from then
            // on; N is bounded, so N + 1 cannot overflow.
            o.faults.push_back({AnswerFault::Kind::Drop,
                                static_cast<unsigned>(parseNumber(value(), a, 100000000)) + 1, 0});
        } else if (a == "--vanish-after") {
            o.vanishAfter = static_cast<unsigned>(parseNumber(value(), a, 100000000));
        } else if (a == "--timing") {
            o.timing.enabled = true;
        } else if (a == "--latency-us") {
            o.timing.linkLatencyUs = static_cast<uint32_t>(parseNumber(value(), a, 10000000));
        } else if (a == "--turnaround-us") {
            o.timing.driveTurnaroundUs = static_cast<uint32_t>(parseNumber(value(), a, 10000000));
        } else if (a == "--gap-ms") {
            o.quietGapMs = static_cast<unsigned>(parseNumber(value(), a, 10000));
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--log") {
            o.log = value();
        } else if (a == "--stale") {
            o.stale = parseHex(value(), a, 1024);
        } else if (a == "--stdin-control") {
            o.stdinControl = true;
        } else {
            bad("unknown option '" + a + "'");
        }
    }
    return o;
}

void configure(Adapter& adapter, const Options& options) {
    // Drives are added in the order given; faults are copied onto each drive first, then the
    // bootloader, post-boot version and status settings follow.
    for (const DriveOptions& d : options.drives) {
        Drive& drive = adapter.addDrive(d.canId, d.rate, d.firmware);
        drive.faults() = d.faults;
        if (d.startInBootloader) {
            drive.enterBootloader();
        }
        if (d.versionAfterBoot) {
            drive.setVersionAfterBoot(*d.versionAfterBoot);
        }
        // Tests whether a status was given, so status=0 is still written; e.g. status=258 writes
        // bytes {0x02, 0x01}.
        if (d.status) {
            drive.setRegister(
                0x805, {static_cast<uint8_t>(*d.status), static_cast<uint8_t>(*d.status >> 8)});
        }
    }
    for (const AnswerFault& f : options.faults) {
        adapter.addFault(f);
    }
    // Timing is copied over whole, so timing options not given keep the values a default Options
    // holds.
    adapter.timing() = options.timing;
}

std::string usage() {
    // Help text kept beside the parsers; an option or setting added above needs its line here too.
    return R"(Usage: skelda-sim [options]
Serves one simulated Skelda adapter and its drives on a pseudo-terminal. Prints
the terminal's path on the first line and "skelda-sim ready" on the second,
then answers frames until SIGTERM or SIGINT (or "quit"/end of input with
--stdin-control); then writes the image files and the frame log.

Adapter:
  --serial S              USB serial number (default SIM0001)
  --adapter-version V     firmware version, e.g. 2.4.0r (default 2.4.0r)
  --rate R                CAN data rate after power-up and reset: 1M 2M 5M 8M (default 1M)
  --uart                  CRC-sealed frames (the UART form); default raw (USB)
  --link PATH             symlink PATH (e.g. /dev/ttyACM0) to the terminal and write
                          the fake udev record $ZELVIK_FAKE_UDEV/<name of PATH>
                          (default directory /dev/.fake-udev)
  --log FILE              write the frame log (one line a frame, hex bytes) at the end
  --gap-ms N              quiet gap after which a partial frame is taken as it is (default 20)
  --stdin-control         end on "quit" or end of standard input; "vanish" closes the terminal
  --stale HEX             bytes (e.g. 0102ff, at most 1024) that already wait in the terminal's
                          input when the host opens it, as an interrupted run leaves them;
                          not in the frame log

Drives (repeatable):
  --drive ID[,SETTING...] settings: rate=R, fw=V, after-boot=V (version once a new
                          image boots), status=N (state word), boot (start in the
                          bootloader), image-out=FILE (programmed image, whole pages),
                          refuse-restart, ignore-probes=K, fail-chunk=PAGE:CHUNK[:TIMES],
                          refuse-crc=PAGE[:TIMES], silent (never answers); TIMES 0 = always
  --image-out FILE        image file of the drive given last

Faults on the adapter's answers (repeatable):
  --fault KIND[,answer=N][,count=C][,frame=F][,len=L][,delay-ms=D | ,delay-us=U]
                          hits C answers (0 = all) from the Nth answer on (default 1 and 1),
                          counting only answers to frame id F when given; KIND is one of
                            drop          the answer is not sent
                            truncate      only its first L bytes are sent (seal included)
                            wrong-echo    bit 7 of its byte 0 is flipped
                            wrong-status  its byte 1 becomes 0 when it is 1, else 1
                            bad-seal      bit 0 of its last seal byte is flipped (--uart only)
                            delay         it arrives D ms (U us) later than it would
                            twice         it is sent a second time, at the same moment as
                                          the first or D ms (U us) after it
                          Faults that hit the same answer combine: with delay,delay-ms=50
                          and twice,delay-ms=5 it arrives 50 ms late and again 5 ms later.
                          A doubled answer counts as one answer and shows twice in the
                          frame log. Answers leave in the order of the times they are due
                          (answers due at one moment in the order they were made), so a
                          delayed answer does not hold back later answers due before it.
  --drop-answer N         drop the Nth answer
  --drop-after N          drop every answer after the Nth
  --vanish-after N        close the terminal (adapter unplugged) after N frames

Timing:
  --timing                give every CAN-FD frame its wire time at the current data rate
  --latency-us N          link latency each way (with --timing)
  --turnaround-us N       drive turnaround (with --timing)
                          An answer leaves when its wire time and any delay have passed,
                          to within some microseconds.

  --help                  this text
)";
}

}  // namespace sim
