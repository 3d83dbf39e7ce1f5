/*
 * Runs the real skelda-sim program through SimProcess and checks three things. An exit before the
 * ready line becomes an exception carrying the exit status and the program's standard error. The
 * destructor's SIGTERM lets the program remove its link and its udev record. A death by signal
 * reads back as 128 plus the signal's number.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fakeUdev.h"
#include "simProcess.h"

namespace {

using zelvik_test::SimProcess;

class SimProcessTest : public ::testing::Test {
protected:
    void SetUp() override { zelvik_test::requirePrivateDev(); }
};

// No child of the test is left, running or unreaped.
void expectNoChildLeft() {
    errno = 0;
    // With WNOHANG a running child gives 0 and an unreaped one its pid; only with no children at
    // all does waitpid give -1 and set ECHILD.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(SimProcessTest, EndingBeforeItIsReadyThrowsItsStatusAndWhatItSaid) {
    try {
        SimProcess sim({"--drive", "10,rate=4M"});
        ADD_FAILURE() << "a program that ended counted as ready";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("exit status 2"), std::string::npos) << what;
        EXPECT_NE(what.find("skelda-sim: rate '4M': use 1M, 2M, 5M or 8M"), std::string::npos)
            << what;
    }
    expectNoChildLeft();
}

// SIGTERM first: only then does it take its link and udev record away.
TEST_F(SimProcessTest, DestructorStopsItWithSigtermAndReapsIt) {
    { SimProcess sim({"--link", "/dev/ttyACM0"}); }
    EXPECT_NE(access("/dev/ttyACM0", F_OK), 0);
    EXPECT_NE(access((zelvik_test::fakeUdevDir() + "/ttyACM0").c_str(), F_OK), 0);
    expectNoChildLeft();
}

TEST_F(SimProcessTest, StatusAfterASignalIs128PlusItsNumber) {
    SimProcess sim({});
    EXPECT_EQ(sim.stop(SIGKILL), 128 + SIGKILL);
    // The second wait returns the stored status at once, because status is already set and reap is
    // not called again.
    EXPECT_EQ(sim.wait(), 128 + SIGKILL);
    expectNoChildLeft();
}

}  // namespace
