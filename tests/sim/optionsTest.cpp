/*
 * Tests sim::parseOptions, which turns the simulator program's arguments into sim::Options and
 * throws sim::OptionError with a message on bad input, and sim::parseVersion. The last two tests
 * start the skelda-sim program through SimProcess to check its exit status, its error text and its
 * help.
 */
#include <gtest/gtest.h>

#include "sim/simOptions.h"
#include "simProcess.h"

namespace {

using Args = std::vector<std::string>;
using zelvik_test::SimProcess;

TEST(SimOptions, DriveSettingsAndFaults) {
    const sim::Options o = sim::parseOptions({"--drive",
                                              "10,rate=2M,fw=2.3.9R,boot,ignore-probes=3,fail-"
                                              "chunk=5:31:0,refuse-crc=2,image-out=/tmp/a",
                                              "--drive",
                                              "2047,silent,refuse-restart,after-boot=3.0.0",
                                              "--image-out",
                                              "/tmp/b",
                                              "--adapter-version",
                                              "2.1.0",
                                              "--serial",
                                              "XYZ",
                                              "--rate",
                                              "5",
                                              "--uart",
                                              "--fault",
                                              "truncate,answer=3,count=0,frame=4,len=7",
                                              "--drop-after",
                                              "10",
                                              "--drop-answer",
                                              "2",
                                              "--vanish-after",
                                              "40",
                                              "--timing",
                                              "--latency-us",
                                              "125",
                                              "--link",
                                              "/dev/ttyACM1",
                                              "--log",
                                              "/tmp/log"});
    ASSERT_EQ(o.drives.size(), 2u);
    const sim::DriveOptions& a = o.drives[0];
    EXPECT_EQ(a.canId, 10);
    EXPECT_EQ(a.rate, 2);
    // fw=2.3.9R keeps the uppercase letter 'R' as the word's low byte.
    EXPECT_EQ(a.firmware, 0x02030952u);
    EXPECT_TRUE(a.startInBootloader);
    EXPECT_EQ(a.faults.ignoreProbes, 3u);
    EXPECT_EQ(a.faults.failChunk, std::make_pair(5u, 31u));
    // The third fail-chunk field sets how many times it fails, here 0.
    EXPECT_EQ(a.faults.failChunkTimes, 0u);
    EXPECT_EQ(a.faults.refusePage, 2u);
    // refuse-crc=2 refuses page 2, once when no count is given.
    EXPECT_EQ(a.faults.refusePageTimes, 1u);
    EXPECT_EQ(a.imageOut, "/tmp/a");
    const sim::DriveOptions& b = o.drives[1];
    EXPECT_TRUE(b.faults.silent);
    EXPECT_TRUE(b.faults.refuseRestart);
    // A version without a letter gets 'r' as its low byte.
    EXPECT_EQ(b.versionAfterBoot, 0x03000072u);
    // --image-out after the second drive applies to that drive, not to the first, which has its
    // own.
    EXPECT_EQ(b.imageOut, "/tmp/b");
    EXPECT_EQ(o.adapter.version, 0x02010072u);
    EXPECT_EQ(o.adapter.serial, "XYZ");
    EXPECT_EQ(o.adapter.powerUpRate, 5);
    // --uart selects the sealed link.
    EXPECT_TRUE(o.sealed);
    // --fault, --drop-after and --drop-answer each add one fault, in that order.
    ASSERT_EQ(o.faults.size(), 3u);
    EXPECT_EQ(o.faults[0].kind, sim::AnswerFault::Kind::Truncate);
    EXPECT_EQ(o.faults[0].first, 3u);
    EXPECT_EQ(o.faults[0].count, 0u);
    EXPECT_EQ(o.faults[0].frameId, 4);
    EXPECT_EQ(o.faults[0].length, 7u);
    EXPECT_EQ(o.faults[1].first, 11u);  // every answer after the 10th
    EXPECT_EQ(o.faults[1].count, 0u);
    EXPECT_EQ(o.faults[2].first, 2u);
    // --drop-answer 2 drops only answer 2.
    EXPECT_EQ(o.faults[2].count, 1u);
    EXPECT_EQ(o.vanishAfter, 40u);
    EXPECT_TRUE(o.timing.enabled);
    EXPECT_EQ(o.timing.linkLatencyUs, 125u);
    EXPECT_EQ(o.link, "/dev/ttyACM1");
    EXPECT_EQ(o.log, "/tmp/log");
}

// Defaults are first answer 1, count 1, no frame filter and no delay. delay-ms is multiplied by
// 1000, so the cap of 60000 ms equals 60000000 µs.
TEST(SimOptions, TimingFaultsAndStaleBytes) {
    using Kind = sim::AnswerFault::Kind;
    struct Case {
        std::string fault;
        Kind kind;
        unsigned first, count;
        uint8_t frameId;
        uint32_t delayUs;
    };
    const std::vector<Case> cases = {
        {"twice", Kind::Twice, 1, 1, 0, 0},
        {"twice,answer=36,frame=4,delay-ms=5", Kind::Twice, 36, 1, 4, 5000},
        {"twice,count=0,delay-us=250", Kind::Twice, 1, 0, 0, 250},
        {"delay,delay-ms=60000", Kind::Delay, 1, 1, 0, 60000000},
        {"delay,answer=2,count=3,delay-us=1", Kind::Delay, 2, 3, 0, 1},
    };
    for (const Case& c : cases) {
        const sim::Options o = sim::parseOptions({"--fault", c.fault});
        ASSERT_EQ(o.faults.size(), 1u) << c.fault;
        const sim::AnswerFault& f = o.faults[0];
        EXPECT_EQ(f.kind, c.kind) << c.fault;
        EXPECT_EQ(f.first, c.first) << c.fault;
        EXPECT_EQ(f.count, c.count) << c.fault;
        EXPECT_EQ(f.frameId, c.frameId) << c.fault;
        EXPECT_EQ(f.delayUs, c.delayUs) << c.fault;
    }
    // Hex digits pair into bytes, in either letter case.
    EXPECT_EQ(sim::parseOptions({"--stale", "0102fF00"}).stale,
              (std::vector<uint8_t>{1, 2, 0xFF, 0}));
    // 2048 hex digits give the maximum of 1024 bytes.
    EXPECT_EQ(sim::parseOptions({"--stale", std::string(2048, 'a')}).stale,
              std::vector<uint8_t>(1024, 0xAA));
    EXPECT_TRUE(sim::parseOptions({}).stale.empty());
}

// A version is three decimal numbers up to 255, separated by dots, plus an optional single
// non-blank letter that defaults to 'r'. Each number takes at most three digits, so "0010" reads
// as 1 followed by the letter '0' (0x30), and "00000" leaves two letters and is refused.
TEST(SimOptions, VersionForms) {
    const std::vector<std::pair<std::string, uint32_t>> good = {
        {"2.4.0r", 0x02040072u}, {"2.4.0", 0x02040072u},  {"255.255.255x", 0xFFFFFF78u},
        {"0.0.0", 0x00000072u},  {"1.2.3.", 0x0102032Eu}, {"002.04.0010", 0x02040130u},
    };
    for (const auto& [text, word] : good) {
        EXPECT_EQ(sim::parseVersion(text), word) << text;
    }
    for (const char* text :
         {"", "2.4", "2.4.0rr", "2.4.0 ", "2.4.0\t", "2.256.0", "1234.1.1", ".4.0", "2..0", "2.4.",
          "a.b.c", " 2.4.0", "2,4,0", "+2.4.0", "2.4.00000"}) {
        EXPECT_THROW(sim::parseVersion(text), sim::OptionError) << text;
    }
}

TEST(SimOptions, BadOptionsAreRefusedWithAMessage) {
    // Each message must appear inside the thrown text, not equal it.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--drive"}, "--drive needs a value"},
        {{"--drive", "ten"}, "drive id: 'ten' is not a number"},
        {{"--drive", "70000"}, "drive id: 70000 is above 65535"},
        {{"--drive", "10,rate=3M"}, "rate '3M': use 1M, 2M, 5M or 8M"},
        {{"--drive", "10,fw=2.4"}, "version '2.4'"},
        {{"--drive", "10,speed=2"}, "unknown drive setting 'speed'"},
        {{"--drive", "10,boot=1"}, "'boot' takes no value"},
        {{"--drive", "10,fail-chunk=3"}, "fail-chunk: use PAGE:CHUNK[:TIMES]"},
        {{"--drive", "10,fail-chunk=3:32"}, "a page has chunks 0 to 31"},
        {{"--image-out", "x"}, "--image-out belongs to a --drive"},
        {{"--fault", "explode"}, "unknown fault 'explode'"},
        {{"--fault", "drop,answer=0"}, "answers count from 1"},
        {{"--fault", "drop,when=3"}, "unknown fault setting 'when'"},
        {{"--adapter-version", "2.300.0r"}, "version '2.300.0r'"},
        {{"--serial", "A=B"}, "--serial"},
        {{"--fault", "twice,delay-ms=1,delay-us=5"}, "give one delay-ms or delay-us"},
        {{"--fault", "delay,delay-us=60000001"}, "delay-us: 60000001 is above 60000000"},
        {{"--fault", "delay,delay-ms=60001"}, "delay-ms: 60001 is above 60000"},
        {{"--fault", "twice,delay-us=-5"}, "delay-us: '-5' is not a number"},
        {{"--stale"}, "--stale needs a value"},
        {{"--stale", ""}, "--stale: '' is not hex bytes"},
        {{"--stale", "012"}, "--stale: '012' is not hex bytes"},
        {{"--stale", "01zz"}, "--stale: '01zz' is not hex bytes"},
        {{"--stale", "0x01"}, "--stale: '0x01' is not hex bytes"},
        {{"--stale", std::string(2050, '0')}, "--stale: more than 1024 bytes"},
    };
    // An accepted case is a failure named by its first argument.
    for (const auto& [args, message] : cases) {
        try {
            sim::parseOptions(args);
            ADD_FAILURE() << "accepted: " << args[0];
        } catch (const sim::OptionError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(SimProgram, BadOptionEndsWithStatus2AndAMessage) {
    // DoNotAwait, as the program exits before it could become ready.
    SimProcess sim({"--drive", "10,rate=4M"}, SimProcess::Ready::DoNotAwait);
    EXPECT_EQ(sim.wait(), 2);
    // The message is prefixed by the program name and followed by a pointer to --help, on stderr
    // only.
    EXPECT_EQ(sim.errors(),
              "skelda-sim: rate '4M': use 1M, 2M, 5M or 8M\nTry 'skelda-sim --help'.\n");
    EXPECT_EQ(sim.output(), "");
}

// Help goes to stdout and exits 0, and it names each option and fault setting listed here.
TEST(SimProgram, HelpListsTheOptions) {
    SimProcess sim({"--help"}, SimProcess::Ready::DoNotAwait);
    EXPECT_EQ(sim.wait(), 0);
    const std::string text = sim.output();
    for (const char* option :
         {"--drive", "--image-out", "--fault", "--link", "--log", "--uart", "--vanish-after",
          "--timing", "--serial", "--adapter-version", "--stale", "twice", "delay-us="}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

}  // namespace
