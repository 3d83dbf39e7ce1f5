/*
 * Runs the real Skelda start-up over UART against the simulated adapter. A server thread plays the
 * adapter on a pty master, which is reached through a symlink at the default node. The thread
 * splits the incoming bytes into sealed frames and writes back each answer the adapter gives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ptyFixture.h"
#include "sim/adapter.h"
#include "sim/frameSplitter.h"
#include "skelda.h"
#include "stdoutCapture.h"

namespace {

using testing::HasSubstr;

const char* const defaultNode = "/dev/ttyAMA0";

// The simulated adapter on the pty master: sealed frames in, sealed answers out.
class SkeldaOverUart : public testing::Test {
protected:
    void SetUp() override {
        // symlink does not replace an existing file, so this fails if anything already sits at the
        // default node.
        ASSERT_EQ(symlink(acm.slavePath().c_str(), defaultNode), 0);
        server = std::thread([this] { serve(); });
    }
    void TearDown() override {
        // The server loop sees the flag after its next poll, which waits at most 10 ms, so join
        // returns soon after.
        stop = true;
        server.join();
        unlink(defaultNode);
    }

    void serve() {
        sim::FrameSplitter splitter(true, [this] { return adapter.registeredIds().size(); });
        while (!stop) {
            pollfd p{acm.masterFd(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) {
                continue;
            }
            uint8_t chunk[256];
            const ssize_t n = read(acm.masterFd(), chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            for (const auto& frame : splitter.feed(chunk, static_cast<size_t>(n))) {
                if (const auto answer = adapter.exchange(frame, sim::Adapter::Link::Sealed)) {
                    // Some frames get no answer from the adapter, and then nothing is sent back.
                    acm.send(answer->bytes);
                }
            }
        }
    }

    zelvik_test::FakeAcm acm{0};
    sim::Adapter adapter;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST_F(SkeldaOverUart, ComesUpOnTheDefaultNode) {
    zelvik_test::StdoutCapture capture;
    zelvik::Skelda skelda(zelvik::BAUD_5M, true, zelvik::UART, "");
    const std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr("[SKELDA] Device firmware version: v2.4.0\n"));
    EXPECT_THAT(out, HasSubstr("[SKELDA] Skelda ready (UART)\n"));
    EXPECT_EQ(adapter.framesReceived(9), 1u);
    EXPECT_EQ(adapter.framesReceived(2), 1u);
    EXPECT_EQ(adapter.rate(), 5);

    // An empty name selects the default node, which here is the symlink; a given path is used as
    // it is.
    EXPECT_EQ(skelda.makeBus(zelvik::UART, "")->getDeviceName(), defaultNode);
    EXPECT_EQ(skelda.makeBus(zelvik::UART, acm.path())->getDeviceName(), acm.path());
    EXPECT_EQ(skelda.createUart()->getDeviceName(), defaultNode);
    try {
        // The cast gives a value that makeBus does not handle, so it throws a C string and not an
        // exception object.
        skelda.makeBus(static_cast<zelvik::BusType_E>(3), "");
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error wrong bus type specified!");
    }
}

}  // namespace
