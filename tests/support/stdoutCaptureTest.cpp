/*
 * Checks StdoutCapture against every usual way of writing to standard output. It also covers
 * reading during and after a capture, the nesting order, the copying of failures to standard
 * error, concurrent writer threads, output larger than a pipe holds, and output from child
 * processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stdoutCapture.h"

namespace {

using zelvik_test::StdoutCapture;

TEST(StdoutCapture, TakesEveryWayOfWritingInOrder) {
    StdoutCapture capture;
    std::cout << "stream ";
    std::printf("printf %d ", 5);
    std::puts("puts");
    std::cout << "stream again" << std::endl;
    const char raw[] = "write(1)\n";
    ASSERT_EQ(write(STDOUT_FILENO, raw, sizeof raw - 1), ssize_t(sizeof raw - 1));
    EXPECT_EQ(capture.take(), "stream printf 5 puts\nstream again\nwrite(1)\n");
}

TEST(StdoutCapture, TextCanBeReadWhileItGoesOnAndTakeEndsIt) {
    StdoutCapture outer;
    StdoutCapture capture;
    std::printf("first\n");
    // text() flushes while the capture is active, so this counts text still held in the stdio
    // buffer.
    EXPECT_EQ(capture.text(), "first\n");
    std::printf("second");
    // getline also yields a last line with no newline after it, so "second" counts as a line.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(capture.take(), "first\nsecond");
    std::printf("after");
    // After take, descriptor 1 is the outer capture's file again, so "after" goes there; this
    // capture's memfd stays open for reading until its destructor runs.
    EXPECT_EQ(capture.text(), "first\nsecond");
    EXPECT_EQ(outer.take(), "after");
}

TEST(StdoutCapture, InnermostCaptureGetsTheTextAndTheOuterOneGoesOn) {
    StdoutCapture outer;
    std::cout << "a";
    {
        StdoutCapture inner;
        std::cout << "b";
        EXPECT_EQ(inner.text(), "b");
    }
    std::cout << "c";
    EXPECT_EQ(outer.take(), "ac");
}

TEST(StdoutCapture, OuterCaptureEndingFirstIsRefused) {
    EXPECT_DEATH(
        {
            StdoutCapture outer;
            StdoutCapture inner;
            outer.take();
        },
        "an outer capture ended while an inner one was active");
}

TEST(StdoutCapture, FailuresReportedMeanwhileAreWrittenAgainWhenItEnds) {
    // The inner capture has an outer one and so copies nothing; the failure added afterwards is
    // copied when the outer one ends, and exit(0) gives EXPECT_EXIT the code it expects.
    EXPECT_EXIT(
        {
            StdoutCapture outer;
            { StdoutCapture inner; }
            ADD_FAILURE() << "reported inside";
            outer.take();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "Failure \\(while standard output was captured\\)\n.*reported inside");
}

TEST(StdoutCapture, OtherThreadsAreTakenWhileTheyWrite) {
    StdoutCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            // Each line is built as one string and written with a single insertion; 4 threads
            // times 500 lines gives the 2000 that are counted below.
            for (int i = 0; i < 500; ++i) std::cout << "thread " + std::to_string(t) + "\n";
        });
    }
    // Read while they write: the reader must neither block nor tear lines.
    for (int i = 0; i < 20; ++i) capture.text();
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(capture.count("thread "), 2000u);
    for (const std::string& line : capture.lines()) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

TEST(StdoutCapture, MoreThanAPipeHoldsDoesNotBlock) {
    // One MiB is far more than a default Linux pipe buffer holds, so a pipe with no reader would
    // stall this fwrite.
    const std::string block(1 << 20, 'x');
    StdoutCapture capture;
    std::fwrite(block.data(), 1, block.size(), stdout);
    EXPECT_EQ(capture.take().size(), block.size());
}

TEST(StdoutCapture, ChildProcessesWriteIntoIt) {
    StdoutCapture capture;
    // The shell inherits descriptor 1, the dup2 copy of the memfd, which does not carry the
    // memfd's close-on-exec flag.
    ASSERT_EQ(std::system("echo from a child"), 0);
    EXPECT_EQ(capture.take(), "from a child\n");
}

}  // namespace
