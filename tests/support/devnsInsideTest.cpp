#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fakeUdev.h"
#include "ptyFixture.h"

namespace {

// Runs a shell command and gathers its standard output. If popen fails, the pipe is null, the loop
// never runs and the result is empty.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

TEST(DevnsInside, HostNodesAreTheRealCharacterDevices) {
    struct Node {
        const char* path;
        unsigned major, minor;
    };
    // These are the major and minor numbers Linux gives these nodes, so a plain file or a wrong
    // device at any of the paths fails.
    for (const Node& node : {Node{"/dev/null", 1, 3}, Node{"/dev/zero", 1, 5},
                             Node{"/dev/urandom", 1, 9}, Node{"/dev/tty", 5, 0}}) {
        struct stat st {};
        ASSERT_EQ(stat(node.path, &st), 0) << node.path;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << node.path;
        EXPECT_EQ(major(st.st_rdev), node.major) << node.path;
        EXPECT_EQ(minor(st.st_rdev), node.minor) << node.path;
    }
    const int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    // The buffer is filled with ones first, so the zeros seen afterwards can only have come from
    // the read.
    char bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(read(zero, bytes, sizeof bytes), 8);
    close(zero);
    EXPECT_EQ(std::string(bytes, 8), std::string(8, '\0'));
}

TEST(DevnsInside, DevHoldsOnlyWhatTheLauncherPutThere) {
    EXPECT_NE(access("/dev/sda", F_OK), 0);
    EXPECT_NE(access("/dev/ttyACM0", F_OK), 0);
    EXPECT_NO_THROW(zelvik_test::requirePrivateDev());
}

TEST(DevnsInside, PtyFromTheNewDevptsCarriesBytes) {
    zelvik_test::FakeAcm acm(2);
    // A result of rfind from position 0 equal to 0 means the slave path starts with /dev/pts/.
    EXPECT_EQ(acm.slavePath().rfind("/dev/pts/", 0), 0u) << acm.slavePath();
    char target[64] = {};
    // One byte is kept back and the buffer is zeroed, so the link target is always terminated.
    ASSERT_GT(readlink(acm.path().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(acm.slavePath(), target);

    const int host = open(acm.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    // Raw mode stops echo, output processing and line buffering. Without it, "ok" without a
    // newline would not reach read(), and "ping" could come back echoed.
    termios raw = acm.settings();
    cfmakeraw(&raw);
    acm.setSettings(raw);
    ASSERT_EQ(write(host, "ping", 4), 4);
    EXPECT_EQ(acm.receive(4, 2000), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    acm.send({'o', 'k'});
    char answer[2] = {};
    EXPECT_EQ(read(host, answer, 2), 2);
    EXPECT_EQ(std::string(answer, 2), "ok");
    close(host);
}

TEST(DevnsInside, StandInUdevadmPrintsTheRecordAndLogsEachCall) {
    zelvik_test::clearFakeLogs();
    {
        zelvik_test::FakeAcm acm(4, "SN4");
        EXPECT_EQ(run("udevadm info /dev/ttyACM4"), zelvik_test::adapterRecord("SN4"));
        EXPECT_EQ(run("udevadm info /dev/ttyACM5 2>/dev/null"), "");
    }
    // The destructor of the inner scope's FakeAcm removed the index 4 record, so the same query
    // now prints nothing.
    EXPECT_EQ(run("udevadm info /dev/ttyACM4"), "");
    EXPECT_EQ(
        zelvik_test::udevadmCalls(),
        (std::vector<std::string>{"info /dev/ttyACM4", "info /dev/ttyACM5", "info /dev/ttyACM4"}));
}

TEST(DevnsInside, StandInSetserialExitsWithTheChosenStatus) {
    zelvik_test::clearFakeLogs();
    EXPECT_EQ(std::system("setserial /dev/ttyACM0 low_latency"), 0);
    zelvik_test::setSetserialStatus(3);
    const int status = std::system("setserial /dev/ttyACM1 low_latency");
    // The status is reset before any assertion, so a failing check cannot leave later setserial
    // runs exiting with 3.
    zelvik_test::setSetserialStatus(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(zelvik_test::setserialCalls(),
              (std::vector<std::string>{"/dev/ttyACM0 low_latency", "/dev/ttyACM1 low_latency"}));
}

}  // namespace
