// The real ZELVIK_CAN_Flasher against the skelda-sim program on
// /dev/ttyACM0, inside the private /dev of the test launcher.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "fakeUdev.h"
#include "flasherFixture.h"
#include "processRunner.h"
#include "progressLines.h"
#include "simProcess.h"

namespace flashertest {
namespace {

using zelvik_test::SimProcess;

// The whole output expected for any rejected argument list.
const std::string wrongLine = "Wrong arguments specified, please see ./ZELVIK_CAN_Flasher --help\n";
// The three lines that come before the progress of a run that enters the bootloader by command,
// that is, without --wait.
const std::string header =
    "[SKELDA] Entering bootloader mode...\n"
    "[SKELDA] Detecting bootloader mode...\n"
    "[SKELDA] Bootloader detected!\n";

// Runs the flasher binary with the given words and kills it after timeoutMs, 60 s by default.
Finished flash(const std::vector<std::string>& words, int timeoutMs = 60000) {
    std::vector<std::string> argv = {ZELVIK_FLASHER};
    argv.insert(argv.end(), words.begin(), words.end());
    return runProgram(argv, timeoutMs);
}

// The words of a case, for its failure messages.
std::string quoted(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += "'" + w + "' ";
    return text;
}

// A missing file reads as an empty Bytes, so a comparison with the padded image fails instead of
// throwing.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tail(const std::string& text, const std::string& from) {
    const size_t at = text.find(from);
    // A missing marker returns a text that fails any equality and carries the full output into the
    // failure message.
    return at == std::string::npos ? "<" + from + " missing in: " + text + ">" : text.substr(at);
}

// Frames the simulator received, from its log ("<us> RX <hex bytes>").
std::vector<Bytes> framesReceived(const std::string& logPath) {
    std::vector<Bytes> frames;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, direction, hex;
        fields >> time >> direction;
        if (direction != "RX") continue;
        Bytes frame;
        while (fields >> hex) frame.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        frames.push_back(frame);
    }
    return frames;
}

// A bootloader command or the restart, told from page data by its length.
bool isDriveCommand(const Bytes& frame, uint8_t command) {
    // frame[1] < 64 is the length test the comment above refers to, and frame[5] is where the
    // command byte is compared.
    return frame.size() > 5 && frame[0] == 4 && frame[1] < 64 && frame[5] == command;
}

// Holds the port open beside the flasher to see the settings it leaves.
class PortWatch {
public:
    // O_NONBLOCK keeps open from waiting on the line, and O_NOCTTY keeps the port from becoming
    // the test's controlling terminal. The settings are saved here, so a PortWatch must be built
    // before the flasher starts.
    PortWatch() : fd(open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd < 0 || tcgetattr(fd, &before) != 0)
            throw std::runtime_error("cannot watch the port");
    }
    ~PortWatch() { close(fd); }

    void expectRestored() const {
        termios after{};
        ASSERT_EQ(tcgetattr(fd, &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        // c_cflag must equal the saved flags with HUPCL cleared, whatever HUPCL was before; the
        // other three flag words must match exactly.
        EXPECT_EQ(after.c_cflag, before.c_cflag & ~tcflag_t(HUPCL));
    }

private:
    int fd;
    termios before{};
};

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        // This runs first, so nothing below touches a /dev that is not the launcher's own.
        zelvik_test::requirePrivateDev();
        char pattern[] = "/tmp/zelvik-e2e.XXXXXX";
        // mkdtemp rewrites the X's in place, so pattern then holds the created directory's name.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Only the two files tests write are removed; rmdir then fails quietly if anything else is
        // left.
        for (const char* name : {"image.bin", "sim.log"}) std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    std::string image() const { return dir + "/image.bin"; }
    std::string log() const { return dir + "/sim.log"; }
    std::vector<std::string> simArgs(std::vector<std::string> more) const {
        // Every simulator gets the port and a log file in the test's own directory; framesReceived
        // reads that log back.
        std::vector<std::string> args = {"--link", "/dev/ttyACM0", "--log", log()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::string dir;
};

// One full flash of drive 12. It checks the version line first, then the progress lines, the
// written image against the padded image, each page's CRC, and the exact final frame.
TEST_F(EndToEnd, FlashesOneDrive) {
    SimProcess sim(simArgs({"--drive", "12,image-out=" + image()}));
    const Finished run = flash({"--id", "12", "--baud", "1M"});
    ASSERT_EQ(sim.stop(), 0);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind("[SKELDA] Skelda library version: v3.5.4\n", 0), 0u) << run.output;
    EXPECT_TRUE(hasProgress(tail(run.output, "[SKELDA] Entering"), header, imagePages(),
                            imagePages(), "[SKELDA] Flashing Complete.\n"));

    const Bytes expected = paddedImage();
    EXPECT_EQ(readFile(image()), expected);

    // Every write carried the CRC of exactly the page sent before it, and the
    // start command went out last.
    const std::vector<Bytes> frames = framesReceived(log());
    std::vector<uint32_t> crcs;
    for (const auto& f : frames) {
        if (isDriveCommand(f, 0xA4))
            crcs.push_back(f[6] | f[7] << 8 | f[8] << 16 | uint32_t(f[9]) << 24);
    }
    // There must be exactly one 0xA4 frame per page; page i is compared with bytes 2048*i up to
    // 2048*(i+1) of the padded image.
    ASSERT_EQ(crcs.size(), imagePages());
    for (size_t page = 0; page < crcs.size(); ++page) {
        EXPECT_EQ(crcs[page], referenceCrc(Bytes(expected.begin() + page * 2048,
                                                 expected.begin() + (page + 1) * 2048)));
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (Bytes{4, 5, 241, 12, 0, 0xA3, 0, 0, 0, 0}));
}

TEST_F(EndToEnd, ProbeAnsweredOnTheThirdAttempt) {
    // The first two probes go unanswered, so the output must show three detection lines, two
    // failures and one success.
    SimProcess sim(simArgs({"--drive", "12,ignore-probes=2"}));
    const Finished run = flash({"--id", "12", "--baud", "1M"});
    sim.stop();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(count(run.output, "[SKELDA] Detecting bootloader mode...\n"), "3");
    EXPECT_EQ(count(run.output, "[SKELDA] Bootloader mode could not be entered!\n"), "2");
    EXPECT_EQ(count(run.output, "[SKELDA] Bootloader detected!\n"), "1");
    EXPECT_NE(run.output.find("[SKELDA] Flashing Complete.\n"), std::string::npos);
}

TEST_F(EndToEnd, FailedSingleUpdateEndsWithStatusOne) {
    const uint32_t page = pageOrLast(2);
    SimProcess sim(simArgs({"--drive", "12,fail-chunk=" + std::to_string(page) + ":4:0"}));
    const Finished run = flash({"--id", "12", "--baud", "1M"});
    sim.stop();
    EXPECT_EQ(run.status, 1);
    // Progress must stop at the failing page and end with that page's failure line, and the exit
    // status is 1.
    EXPECT_TRUE(hasProgress(tail(run.output, "[SKELDA] Entering"), header, page, imagePages(),
                            "\n[SKELDA] Sending Page " + std::to_string(page) + " failed!\n"));
}

struct AllCase {
    const char* name;
    std::vector<std::string> drives;
    std::vector<bool> ok;
    std::string summary;
    std::string failureLine;
};

// In --all mode each drive's start line must come before its result line, and after the previous
// drive's result. The search restarts from `at`, the previous result. Status is 0 only when all
// three drives succeed, and the summary must be the exact tail of the output.
TEST_F(EndToEnd, AllDrives) {
    const std::string midPage = std::to_string(pageOrLast(2));
    const std::string lastPage = std::to_string(imagePages() - 1);
    const std::vector<AllCase> cases = {
        {"second fails",
         {"10", "11,fail-chunk=" + midPage + ":0:0", "13"},
         {true, false, true},
         "[SKELDA] Summary:\n"
         "[SKELDA] Update successful for drives: [10] [13] \n"
         "[SKELDA] Update failed for drives: [11] \n",
         "\n[SKELDA] Sending Page " + midPage + " failed!\n[SKELDA] Drive [11] update failed\n"},
        {"every drive fails",
         {"10,fail-chunk=0:0:0", "11,refuse-crc=" + std::to_string(pageOrLast(1)) + ":0",
          "13,fail-chunk=" + lastPage + ":31:0"},
         {false, false, false},
         "[SKELDA] Summary:\n"
         "[SKELDA] Update successful for drives: \n"
         "[SKELDA] Update failed for drives: [10] [11] [13] \n",
         "\n[SKELDA] CRC fail!\n[SKELDA] Drive [11] update failed\n"},
    };
    const std::vector<int> ids = {10, 11, 13};
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& d : c.drives) args.insert(args.end(), {"--drive", d});
        SimProcess sim(simArgs(args));
        const Finished run = flash({"--all", "--baud", "1M"});
        sim.stop();

        // Status is 0 only when every drive in the case succeeded, and 1 otherwise.
        EXPECT_EQ(run.status, c.ok[0] && c.ok[1] && c.ok[2] ? 0 : 1) << c.name;
        size_t at = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string id = std::to_string(ids[i]);
            const std::string start =
                "[SKELDA] Flashing drive [" + id + "] [SKELDA] Entering bootloader mode...\n";
            const std::string result = "[SKELDA] Drive [" + id + "] " +
                                       (c.ok[i] ? "updated successfully" : "update failed") + "\n";
            const size_t started = run.output.find(start, at);
            const size_t ended = run.output.find(result, at);
            ASSERT_NE(started, std::string::npos) << c.name << " " << id << run.output;
            ASSERT_NE(ended, std::string::npos) << c.name << " " << id << run.output;
            EXPECT_LT(started, ended);
            at = ended;
        }
        EXPECT_EQ(tail(run.output, "[SKELDA] Summary:"), c.summary) << c.name;
        EXPECT_NE(run.output.find(c.failureLine), std::string::npos) << c.name << run.output;
    }
}

TEST_F(EndToEnd, AllDrivesWithoutAUsableAnswer) {
    // No drives at all, or drive 12 with drive 2100, which is outside the 10 to 2047 range the
    // usage text gives. Both must exit 255 with the connection line and never start entering a
    // bootloader.
    const std::vector<std::vector<std::string>> cases = {{}, {"--drive", "12", "--drive", "2100"}};
    for (const auto& drives : cases) {
        SimProcess sim(simArgs(drives));
        const Finished run = flash({"--all", "--baud", "1M"});
        sim.stop();
        EXPECT_EQ(run.status, 255) << run.output;
        EXPECT_EQ(tail(run.output, "[SKELDA] Update failed."),
                  "[SKELDA] Update failed. Please check the connections and try again\n");
        EXPECT_EQ(run.output.find("[SKELDA] Entering"), std::string::npos);
    }
}

TEST_F(EndToEnd, WaitingDriveAtOneMegabit) {
    // Silent for the first six probes: one whole failed attempt, then found.
    SimProcess sim(simArgs({"--drive", "12,boot,ignore-probes=6,image-out=" + image()}));
    // 9M is rejected without --wait but accepted with it. This run must succeed after one failed
    // attempt and print the power-cycle request only once.
    const Finished run = flash({"--id", "12", "--baud", "9M", "--wait"});
    ASSERT_EQ(sim.stop(), 0);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasProgress(tail(run.output, "[SKELDA] Please power-cycle"),
                            "[SKELDA] Please power-cycle the drive...\n"
                            "[SKELDA] Bootloader detected!\n",
                            imagePages(), imagePages(), "[SKELDA] Flashing Complete.\n"));
    EXPECT_EQ(count(run.output, "Please power-cycle"), "1");
    EXPECT_EQ(readFile(image()), paddedImage());

    const std::vector<Bytes> frames = framesReceived(log());
    size_t rateFrames = 0, restarts = 0;
    for (const auto& f : frames) {
        // Frames starting with 2 carry the rate; exactly one must go out and it must be {2, 1}.
        // With --wait the restart command 0x13 must never be sent.
        if (f[0] == 2) {
            ++rateFrames;
            EXPECT_EQ(f, (Bytes{2, 1}));
        }
        restarts += isDriveCommand(f, 0x13);
    }
    EXPECT_EQ(rateFrames, 1u);
    EXPECT_EQ(restarts, 0u);
}

// Each rejected list exits 255 with exactly the expected text and never creates the fake udev's
// call log. --help wins even when valid words follow it.
TEST_F(EndToEnd, WrongArgumentsNeverLookForTheAdapter) {
    const std::string usage =
        "usage: ./ZELVIK_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] "
        "[--help]\n"
        "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 - "
        "2047, "
        "baud should be 1M/2M/5M/8M, --wait flag is used to download firmware directly from "
        "bootloader level\n"
        "[--all --baud <baud>] - updates all drives available on the bus\n"
        "[--help] - displays help message\n";
    const struct {
        std::vector<std::string> words;
        std::string output;
    } cases[] = {
        {{}, wrongLine},
        {{"--help"}, usage},
        {{"--help", "--all", "--baud", "1M"}, usage},
        {{"--all", "--baud", "3M"}, wrongLine},
        {{"--all", "--baud", "1M", "x"}, wrongLine},
        {{"--all", "--rate", "1M"}, wrongLine},
        {{"--all", "--baud"}, wrongLine},
        {{"--id", "12", "--baud", "1M", "--wait", "x"}, wrongLine},
        {{"--id", "12", "--baud"}, wrongLine},
        {{"--id", "2048", "--baud", "1M"}, wrongLine},
        {{"--id", "abc", "--baud", "1M"}, wrongLine},
        {{"--id", "12x", "--baud", "1M"}, wrongLine},
        {{"--id", "", "--baud", "1M"}, wrongLine},
        {{"--id", "-1", "--baud", "1M"}, wrongLine},
        {{"--id", "99999999999999999999", "--baud", "1M"}, wrongLine},
        {{"--id", "12", "--baud", "9M"}, wrongLine},
        {{"--id", "12", "--baud", "2M", "--wai"}, wrongLine},
        {{"--ID", "12", "--baud", "1M"}, wrongLine},
    };
    const std::string calls = zelvik_test::fakeUdevDir() + "/calls.log";
    for (const auto& c : cases) {
        // The call log is removed before each case, so its presence can only come from that case's
        // run.
        std::remove(calls.c_str());
        const Finished run = flash(c.words);
        const std::string words = quoted(c.words);
        EXPECT_EQ(run.status, 255) << words;
        EXPECT_EQ(run.output, c.output) << words;
        EXPECT_FALSE(std::ifstream(calls).good()) << words << "looked for the adapter";
    }
}

// These lists pass argument checking. With no simulator running there is no adapter, so each exits
// 2 after the no-device line. The list includes ids 0 and 2047, "anything" in place of --baud, and
// 9M together with --wait.
TEST_F(EndToEnd, AcceptedWordsGoLookingForTheAdapter) {
    const std::vector<std::vector<std::string>> cases = {
        {"--id", "2047", "--baud", "1M"}, {"--id", "0", "--baud", "8M"},
        {"--id", "12", "anything", "2M"}, {"--id", "12", "--baud", "9M", "--wait"},
        {"--all", "--baud", "5M"},
    };
    for (const auto& words : cases) {
        const Finished run = flash(words);
        EXPECT_EQ(run.status, 2) << quoted(words);
        EXPECT_NE(run.output.find("[USB] No devices found!\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Wrong arguments"), std::string::npos);
    }
}

TEST_F(EndToEnd, OutdatedAdapterFirmware) {
    // An adapter reporting an old version must end the run with status 2 before any drive is
    // touched, with the port's settings given back.
    SimProcess sim(simArgs({"--adapter-version", "2.1.0r", "--drive", "12"}));
    PortWatch port;
    const Finished run = flash({"--id", "12", "--baud", "1M"});
    port.expectRestored();
    sim.stop();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("Your Skelda device firmware seems to be out-dated."),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[SKELDA] Entering"), std::string::npos);
}

TEST_F(EndToEnd, AdapterVanishingInTheMiddleOfAPage) {
    // Reset, rate, restart, probe, page programming and ten chunks answered.
    SimProcess sim(simArgs({"--drive", "12", "--vanish-after", "15"}));
    const auto started = std::chrono::steady_clock::now();
    const Finished run = flash({"--id", "12", "--baud", "1M"}, 30000);
    const auto took = std::chrono::steady_clock::now() - started;
    sim.stop();

    EXPECT_GT(run.status, 0) << run.output;  // -1 would mean it hung and was killed
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_NE(run.output.find("[SKELDA] Sending Page 0 failed!"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Flashing Complete"), std::string::npos);
}

TEST_F(EndToEnd, TransportGivingUpEndsTheRunWithoutSummary) {
    // Answers stop in drive 10's first page, whatever the image; the failures
    // pile up over drive 11 (the probe survives the first throw) until
    // setting the rate back throws outside the probe.
    SimProcess sim(
        simArgs({"--drive", "10", "--drive", "11", "--drive", "13", "--drop-after", "20"}));
    PortWatch port;
    const Finished run = flash({"--all", "--baud", "1M"});
    port.expectRestored();
    sim.stop();

    // The transport's final throw ends the run with status 2: drives 10 and 11 are reported, drive
    // 13 is never started, and no summary is printed.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("[SKELDA] Drive [10] update failed\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[SKELDA] Drive [11] update failed\n"), std::string::npos);
    EXPECT_EQ(run.output.find("[SKELDA] Flashing drive [13]"), std::string::npos);
    EXPECT_EQ(run.output.find("[SKELDA] Summary:"), std::string::npos);
}

// Each fault at one step of the road, and how the run must end. Generic
// answers in order: restart, probe, page programming, then per page 32
// chunks and the write, then the boot command.
TEST_F(EndToEnd, EachInjectedFaultEndsTheRunAsItShould) {
    // Answers are counted from 1: three before the pages, 33 per page, then the boot command. With
    // 4 pages the boot answer is 3 + 132 + 1 = 136, the first chunk is answer 4, and answer 36 is
    // the first page's write.
    const std::string boot = std::to_string(3 + 33 * imagePages() + 1);
    const struct {
        const char* name;
        std::vector<std::string> sim;
        int status;
        std::string line;
    } cases[] = {
        {"restart refused, drive stays in its application",
         {"--drive", "12,refuse-restart"},
         1,
         "[SKELDA] Error while sendind bootloader enter command! Checking if not already in "
         "bootloader "
         "mode...\n"},
        {"probe never answered",
         {"--drive", "12,ignore-probes=4"},
         1,
         "[SKELDA] Bootloader mode could not be entered!\n[SKELDA] Detecting bootloader mode...\n"
         "[SKELDA] Bootloader mode could not be entered!\n[SKELDA] Detecting bootloader mode...\n"
         "[SKELDA] Bootloader mode could not be entered!\n[SKELDA] Detecting bootloader mode...\n"
         "[SKELDA] Bootloader mode could not be entered!\n"},
        {"page programming refused",
         {"--drive", "12", "--fault", "wrong-status,frame=4,answer=3"},
         1,
         "\n[SKELDA] Error while sending page program command!\n"},
        {"chunk answer dropped",
         {"--drive", "12", "--fault", "drop,frame=4,answer=10"},
         1,
         "\n[SKELDA] Sending Page 0 failed!\n"},
        {"chunk answer truncated",
         {"--drive", "12", "--fault", "truncate,frame=4,answer=10,len=3"},
         1,
         "\n[SKELDA] Sending Page 0 failed!\n"},
        {"chunk answer with a wrong echo",
         {"--drive", "12", "--fault", "wrong-echo,frame=4,answer=10"},
         1,
         "\n[SKELDA] Sending Page 0 failed!\n"},
        {"page write refused", {"--drive", "12,refuse-crc=0"}, 1, "\n[SKELDA] CRC fail!\n"},
        {"boot command unanswered",
         {"--drive", "12", "--fault", "drop,frame=4,answer=" + boot},
         0,
         "\n[SKELDA] Error while sending boot command!\n[SKELDA] Flashing Complete.\n"},
    };
    for (const auto& c : cases) {
        SimProcess sim(simArgs(c.sim));
        const Finished run = flash({"--id", "12", "--baud", "1M"});
        sim.stop();
        EXPECT_EQ(run.status, c.status) << c.name << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << c.name << run.output;
        // "Flashing Complete" must appear exactly when the status is 0. An unanswered boot command
        // still counts as complete.
        EXPECT_EQ(run.output.find("Flashing Complete") != std::string::npos, c.status == 0)
            << c.name;
    }
}

// The pages the drive holds when every page but the last was written.
Bytes allButTheLastPage() {
    // The padded image minus its final 2048-byte page.
    Bytes image = paddedImage();
    image.resize(image.size() - 2048);
    return image;
}

bool sentBootCommand(const std::vector<Bytes>& frames) {
    for (const auto& f : frames) {
        if (isDriveCommand(f, 0xA3)) return true;
    }
    return false;
}

// Regression: an answer that came after its exchange had given up, or came
// twice, used to be read by the next exchange, and so on to the end, so that
// the drive's refusal of the last page was read as the boot command's answer
// and the run ended "Flashing Complete." with status 0.
TEST_F(EndToEnd, LateOrDoubledAnswersNeverMakeAFailedFlashLookDone) {
    // Each late or doubled answer is run twice. With an honest drive the flash must succeed with
    // the full image. With a drive that refuses the last page it must report CRC fail, leave that
    // page unwritten and never send the 0xA3 command.
    const std::string lastPage = std::to_string(imagePages() - 1);
    // Generic answers in order: the restart (100 ms time-out), the probe
    // (50 ms), page programming, then 32 chunks and the page's write.
    const struct {
        const char* name;
        std::vector<std::string> fault;
    } lateAnswers[] = {
        {"restart answered after 120 ms", {"--fault", "delay,frame=4,answer=1,delay-ms=120"}},
        {"probe answered after 70 ms", {"--fault", "delay,frame=4,answer=2,delay-ms=70"}},
        {"a chunk answered twice", {"--fault", "twice,frame=4,answer=10"}},
        {"the first page's write answered twice", {"--fault", "twice,frame=4,answer=36"}},
    };
    for (const auto& late : lateAnswers) {
        for (const bool honest : {false, true}) {
            const std::string drive =
                "12,image-out=" + image() + (honest ? "" : ",refuse-crc=" + lastPage + ":0");
            std::vector<std::string> args = {"--drive", drive};
            args.insert(args.end(), late.fault.begin(), late.fault.end());
            SimProcess sim(simArgs(args));
            const Finished run = flash({"--id", "12", "--baud", "1M"});
            ASSERT_EQ(sim.stop(), 0);
            const std::string what =
                std::string(late.name) + (honest ? ", honest drive" : ", last page refused");
            const bool complete =
                run.output.find("[SKELDA] Flashing Complete.") != std::string::npos;
            if (honest) {
                EXPECT_EQ(run.status, 0) << what << run.output;
                EXPECT_TRUE(complete) << what;
                EXPECT_EQ(readFile(image()), paddedImage()) << what;
            } else {
                EXPECT_EQ(run.status, 1) << what << run.output;
                EXPECT_FALSE(complete) << what;
                EXPECT_NE(run.output.find("\n[SKELDA] CRC fail!\n"), std::string::npos)
                    << what << run.output;
                EXPECT_EQ(readFile(image()), allButTheLastPage()) << what;
                EXPECT_FALSE(sentBootCommand(framesReceived(log())))
                    << what << ": a half-flashed drive was booted";
            }
        }
    }
}

// A delayed restart answer on drive 10 must not shift drive 11's exchanges: drive 10 succeeds,
// drive 11's refusal of its last page is seen, and the summary lists each drive once.
TEST_F(EndToEnd, LateAnswerOnOneDriveLeavesTheNextDrivesOutcomeRight) {
    const std::string lastPage = std::to_string(imagePages() - 1);
    SimProcess sim(simArgs({"--drive", "10", "--drive", "11,refuse-crc=" + lastPage + ":0",
                            "--fault", "delay,frame=4,answer=1,delay-ms=120"}));
    const Finished run = flash({"--all", "--baud", "1M"});
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("[SKELDA] Drive [10] updated successfully\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[SKELDA] Drive [11] update failed\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(tail(run.output, "[SKELDA] Summary:"),
              "[SKELDA] Summary:\n[SKELDA] Update successful for drives: [10] \n"
              "[SKELDA] Update failed for drives: [11] \n");
}

// Regression: bytes an interrupted run left on the port were taken as the
// adapter's first answers, and the set-up failed.
TEST_F(EndToEnd, BytesLeftOnThePortDoNotUpsetTheStart) {
    // Stale bytes are sitting on the port before the flasher opens it, and the flash must still
    // succeed with the full image.
    SimProcess sim(simArgs({"--stale", "0401ff4f4b09", "--drive", "12,image-out=" + image()}));
    const Finished run = flash({"--id", "12", "--baud", "1M"});
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFile(image()), paddedImage());
}

// The flasher with its wall clock stepped once, `afterMs` into the run.
Finished flashWithClockStep(const std::vector<std::string>& words, int stepS, int afterMs) {
    std::vector<std::string> argv = {ZELVIK_FLASHER};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunningProgram(argv, {"LD_PRELOAD=" ZELVIK_CLOCK_SHIM,
                                 "ZELVIK_CLOCK_STEP_S=" + std::to_string(stepS),
                                 "ZELVIK_CLOCK_STEP_AFTER_MS=" + std::to_string(afterMs),
                                 "ASAN_OPTIONS=verify_asan_link_order=0"})
        .finish(60000);
}

// Regression: time-outs ran on the wall clock, so that a step back stretched
// the ping's 2 s wait to 17 s and a step forward failed an honest flash.
TEST_F(EndToEnd, WallClockStepsChangeNoOutcomeAndNoWait) {
    using std::chrono::seconds;
    // A step of 60 s forward or 15 s back, 400 ms into an honest flash, must change neither the
    // status nor the written image.
    for (const int stepS : {60, -15}) {
        SimProcess sim(simArgs({"--timing", "--drive", "12,image-out=" + image()}));
        const Finished run = flashWithClockStep({"--id", "12", "--baud", "1M"}, stepS, 400);
        ASSERT_EQ(sim.stop(), 0);
        EXPECT_EQ(run.status, 0) << stepS << run.output;
        EXPECT_EQ(readFile(image()), paddedImage()) << stepS;
    }
    // The ping is not answered and waits out its whole 2 s time-out.
    for (const int stepS : {60, -15}) {
        // The first frame is never answered. The run must wait out the whole 2 s, so it takes more
        // than 1.9 s, but under 12 s whichever way the clock stepped.
        SimProcess sim(simArgs({"--fault", "drop,frame=1"}));
        const auto started = std::chrono::steady_clock::now();
        const Finished run = flashWithClockStep({"--all", "--baud", "1M"}, stepS, 300);
        const auto took = std::chrono::steady_clock::now() - started;
        sim.stop();
        EXPECT_EQ(run.status, 255) << stepS << run.output;
        EXPECT_GT(took, std::chrono::milliseconds(1900)) << stepS;
        EXPECT_LT(took, seconds(12)) << stepS;
    }
}

// Starts the flasher without waiting, for tests that read its output or signal it mid-run.
RunningProgram startFlash(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {ZELVIK_FLASHER};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunningProgram(argv);
}

// Each stop signal must end the run with 128 plus the first signal's number and print exactly one
// interrupt line, even after two SIGINTs. There must be no completion line and no summary, and the
// port's settings must be given back.
TEST_F(EndToEnd, StopSignalsEndTheRunAndGiveThePortBack) {
    const struct {
        const char* name;
        std::vector<int> signals;
        std::vector<std::string> drive;
        std::vector<std::string> words;
        std::string whenRunning;
    } cases[] = {
        {"SIGINT mid-flash", {SIGINT}, {"12"}, {"--id", "12", "--baud", "1M"}, "Downloading"},
        {"SIGTERM mid-flash", {SIGTERM}, {"12"}, {"--id", "12", "--baud", "1M"}, "Downloading"},
        {"SIGHUP mid-flash", {SIGHUP}, {"12"}, {"--all", "--baud", "1M"}, "Downloading"},
        {"two SIGINTs mid-flash",
         {SIGINT, SIGINT},
         {"12"},
         {"--id", "12", "--baud", "1M"},
         "Downloading"},
        {"SIGINT while waiting for ever",
         {SIGINT},
         {"12,boot,silent"},
         {"--id", "12", "--baud", "1M", "--wait"},
         "Please power-cycle"},
        {"SIGTERM while waiting for ever",
         {SIGTERM},
         {"12,boot,silent"},
         {"--id", "12", "--baud", "1M", "--wait"},
         "Please power-cycle"},
    };
    for (const auto& c : cases) {
        SimProcess sim(simArgs({"--timing", "--drive", c.drive[0]}));
        PortWatch port;
        RunningProgram flasher = startFlash(c.words);
        // The signal is sent only after the marker text shows the run is in the intended phase.
        ASSERT_TRUE(flasher.waitForOutput(c.whenRunning, 20000)) << c.name << flasher.output();
        for (const int number : c.signals) flasher.signal(number);
        const Finished run = flasher.finish(20000);
        port.expectRestored();
        sim.stop();

        const int number = c.signals[0];
        EXPECT_EQ(run.status, 128 + number) << c.name << run.output;
        EXPECT_EQ(count(run.output,
                        "[SKELDA] Run interrupted by signal " + std::to_string(number) + " ("),
                  "1")
            << c.name << run.output;
        EXPECT_EQ(run.output.find("Flashing Complete"), std::string::npos) << c.name;
        EXPECT_EQ(run.output.find("[SKELDA] Summary:"), std::string::npos) << c.name;
    }
}

// Where users press Ctrl-C: seconds into a run against drives that never
// answer, when the transport has long given up and throws on every probe.
TEST_F(EndToEnd, StopSignalsEndALongRunAfterTheFailuresPiledUp) {
    const std::vector<std::string> waiting = {"--id", "12", "--baud", "1M", "--wait"};
    const struct {
        int signal;
        std::vector<std::string> sim;
        std::vector<std::string> words;
    } cases[] = {
        {SIGINT, {"--drive", "12,boot,silent"}, waiting},
        {SIGTERM, {"--drive", "12,boot,silent"}, waiting},
        {SIGHUP, {"--drive", "12,boot,silent"}, waiting},
        {SIGINT,
         {"--drive", "10,refuse-restart", "--drive", "11,refuse-restart", "--drive",
          "13,refuse-restart", "--drive", "14,refuse-restart", "--drive", "15,refuse-restart"},
         {"--all", "--baud", "1M"}},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.signal) + " " + c.words[0];
        SimProcess sim(simArgs(c.sim));
        PortWatch port;
        const auto started = Clock::now();
        RunningProgram flasher = startFlash(c.words);
        // Two failed attempts are eight failed probes: six in a row make
        // the transport throw on every one after.
        if (c.words.back() == "--wait") {
            ASSERT_TRUE(flasher.waitForOutput("Please power-cycle", 20000)) << name;
            ASSERT_TRUE(
                flasher.waitForOutput("Please power-cycle the drive...\n[SKELDA] Please", 20000))
                << name << flasher.output();
        }
        // The signal goes out 3 s after start whatever the waits above took, and the run must then
        // end within 1000 ms.
        std::this_thread::sleep_until(started + std::chrono::seconds(3));
        flasher.signal(c.signal);
        const auto signalled = Clock::now();
        const Finished run = flasher.finish(20000);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
        port.expectRestored();
        sim.stop();

        // The output is cut to its first 4000 characters in the failure message, since these runs
        // can print a great deal.
        EXPECT_EQ(run.status, 128 + c.signal) << name << run.output.substr(0, 4000);
        EXPECT_LT(tookMs, 1000) << name;
        EXPECT_EQ(count(run.output,
                        "[SKELDA] Run interrupted by signal " + std::to_string(c.signal) + " ("),
                  "1")
            << name;
        EXPECT_EQ(run.output.find("Flashing Complete"), std::string::npos) << name;
        EXPECT_EQ(run.output.find("[SKELDA] Summary:"), std::string::npos) << name;
    }
}

// Closing the flasher's standard output mid-download must not stop it: the run still exits 0 and
// writes the full image.
TEST_F(EndToEnd, AClosedStandardOutputDoesNotStopTheFlash) {
    SimProcess sim(simArgs({"--timing", "--drive", "12,image-out=" + image()}));
    RunningProgram flasher = startFlash({"--id", "12", "--baud", "1M"});
    ASSERT_TRUE(flasher.waitForOutput("Downloading", 20000)) << flasher.output();
    flasher.closeOutput();
    const Finished run = flasher.finish(60000);
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(image()), paddedImage());
}

TEST_F(EndToEnd, WaitingWithTheAdapterGoneEndsTheRun) {
    // Reset, rate and two probes answered or not; then the device goes.
    SimProcess sim(simArgs({"--drive", "12,boot,silent", "--vanish-after", "4"}));
    const auto started = std::chrono::steady_clock::now();
    const Finished run = flash({"--id", "12", "--baud", "1M", "--wait"}, 30000);
    const auto took = std::chrono::steady_clock::now() - started;
    sim.stop();
    EXPECT_EQ(run.status, 2) << run.output.substr(0, 2000);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(run.output.size(), 4096u);
    EXPECT_NE(run.output.find("[SKELDA] Lost the Skelda adapter."), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Flashing Complete"), std::string::npos);
}

}  // namespace
}  // namespace flashertest
