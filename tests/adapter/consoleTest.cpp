/*
 * Tests the library's console helpers: version text and version ordering, the timestamp, the
 * coloured status suffixes, the silent stream, and the prefix and verbosity of printed messages.
 * The message tests run an adapter object against a recording bus with scripted answers while
 * standard output is captured.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "adapterFrames.h"
#include "messages.h"
#include "recordingBus.h"
#include "skelda.h"
#include "stdoutCapture.h"

using zelvik::version_ut;
using zelvik_test::RecordingBus;
using zelvik_test::StdoutCapture;

namespace {

TEST(VersionString, RendersNumbersAndTagsThatAreNoRelease) {
    struct Case {
        version_ut version;
        std::string text;
    };
    // Tags 'r' and 'R' give only the three numbers; any other tag, a zero byte included, follows
    // after a dot. The fields are stored revision, minor, major, so {'r', 4, 5, 3} prints as
    // 3.5.4.
    const std::vector<Case> cases = {
        {{'r', 4, 5, 3}, "3.5.4"},
        {{'R', 4, 5, 3}, "3.5.4"},
        {{'b', 4, 5, 3}, "3.5.4.b"},
        {{'r', 0, 2, 2}, "2.2.0"},
        {{'r', 255, 100, 10}, "10.100.255"},
        {{static_cast<char>(0xF2), 0, 0, 0}, "0.0.0.\xF2"},
        {{'\0', 3, 2, 1}, std::string("1.2.3.\0", 7)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvik::getVersionString(c.version), c.text);
    }
}

TEST(VersionWord, OrdersByMajorMinorRevisionThenTag) {
    const version_ut older{'r', 255, 1, 2};
    const version_ut minimum{'r', 0, 2, 2};
    const version_ut lowerTag{'a', 0, 2, 2};
    const version_ut upperRelease{'R', 0, 2, 2};
    // The word compares major, then minor, then revision: 2.1.255 sorts below 2.2.0. At equal
    // numbers, both 'a' and 'R' sort below 'r', and 3.0.0 sorts above 2.2.0 whatever its tag.
    EXPECT_LT(older.word(), minimum.word());
    EXPECT_LT(lowerTag.word(), minimum.word());
    EXPECT_LT(upperRelease.word(), minimum.word());
    for (char tag : {'\0', 'a', 'r', '\xFF'}) {
        const version_ut three{tag, 0, 0, 3};
        EXPECT_GT(three.word(), minimum.word());
        EXPECT_GT(three.word(), older.word());
    }
}

TEST(VersionWord, WireBytesComeTagFirst) {
    // The wire bytes come as tag, revision, minor, major, so the tag lands in the lowest byte of
    // the word and the major in the highest.
    const unsigned char wire[4] = {0x72, 4, 5, 3};
    version_ut version;
    std::memcpy(&version, wire, sizeof version);
    EXPECT_EQ(version.word(), 0x03050472u);
    EXPECT_EQ(zelvik::getVersionString(version), "3.5.4");
}

TEST(Timestamp, IsWallClockMicroseconds) {
    using namespace std::chrono;
    // Readings of the system clock before and after the call bracket the stamp as wall-clock
    // microseconds since the epoch.
    const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t stamp = zelvik::getTimestamp();
    const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(stamp, static_cast<uint64_t>(before));
    EXPECT_LE(stamp, static_cast<uint64_t>(after));
}

TEST(StatusTexts, AreTheColouredSuffixes) {
    EXPECT_EQ(zelvik::statusOK, "  \x1b[1;32m[OK]\x1b[0m");
    // The sizes count the escape bytes too: two spaces, seven bytes of colour code, the bracketed
    // word and four bytes of reset.
    EXPECT_EQ(zelvik::statusOK.size(), 17u);
    EXPECT_EQ(zelvik::statusFAIL, "  \x1b[1;31m[FAILED]\x1b[0m");
    EXPECT_EQ(zelvik::statusFAIL.size(), 21u);
}

TEST(SilentStream, SwallowsEverythingAlsoFromManyThreads) {
    StdoutCapture out;
    // Each thread checks its own stream before it ends: checked after the
    // joins, GCC 12's optimised ASan+UBSan build takes the stream for null.
    std::atomic<int> silenced{0};
    auto writeMany = [&silenced] {
        for (int i = 0; i < 2000; ++i) {
            zelvik::nocout << "message " << i << zelvik::statusOK << std::endl;
        }
        // Every stream must end up bad; the expected count of five is four threads plus the main
        // one.
        if (zelvik::nocout.bad()) ++silenced;
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back(writeMany);
    }
    writeMany();
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(silenced, 5);
    EXPECT_EQ(out.text(), "");
}

class Messages : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
};

TEST_F(Messages, EveryLineCarriesThePrefixOnceAndTheSuffixRightBeforeItsEnd) {
    StdoutCapture out;
    // The scripted answers report an old adapter version, so the constructor throws text after
    // printing its lines.
    bus->answer({9, 1});
    bus->answer(zelvik_test::baudrateAnswer('r', 0, 1, 2));
    try {
        zelvik::Skelda adapter(zelvik::BAUD_5M, true, bus);
        ADD_FAILURE() << "an out-dated adapter was accepted";
    } catch (const char*) {
    }
    const std::string text = out.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    size_t lines = 0;
    for (const std::string& line : out.lines()) {
        ++lines;
        // rfind from 0 tests that the line begins with the prefix; find from position 1 tests that
        // the prefix appears nowhere else in it.
        EXPECT_EQ(line.rfind("[SKELDA] ", 0), 0u) << line;
        EXPECT_EQ(line.find("[SKELDA] ", 1), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 3u);
    const std::string failureLine =
        "[SKELDA] Failed to set up Skelda baudrate @5Mbps!" + zelvik_test::failed + "\n";
    // The whole output must end with the failure line, its suffix right before the newline.
    ASSERT_GE(text.size(), failureLine.size());
    EXPECT_EQ(text.substr(text.size() - failureLine.size()), failureLine);
}

TEST_F(Messages, QuietObjectPrintsNothingUntilMadeVerbose) {
    StdoutCapture out;
    zelvik_test::scriptStartUp(*bus);
    // Built quiet, so neither start-up nor ping prints anything; after setVebose(true), the same
    // kind of ping prints the start and no-drives lines.
    zelvik::Skelda adapter(zelvik::BAUD_1M, false, bus);
    bus->answer(zelvik_test::baudrateAnswer('r', 0, 4, 2));
    bus->answer({1, 0x64, 0x00, 0x34, 0x08});
    EXPECT_TRUE(adapter.ping().empty());
    EXPECT_EQ(out.text(), "");

    adapter.setVebose(true);
    bus->answer(zelvik_test::baudrateAnswer('r', 0, 4, 2));
    bus->answer({1});
    EXPECT_TRUE(adapter.ping().empty());
    EXPECT_EQ(out.text(),
              "[SKELDA] Starting pinging drives at baudrate: 1M\n[SKELDA] No drives found.\n");
}

TEST(LibraryVersion, IsThreeFiveFour) {
    auto bus = std::make_shared<RecordingBus>();
    zelvik_test::scriptStartUp(*bus);
    zelvik::Skelda adapter(zelvik::BAUD_1M, false, bus);
    EXPECT_EQ(adapter.getVersion(), "3.5.4");
}

}  // namespace
