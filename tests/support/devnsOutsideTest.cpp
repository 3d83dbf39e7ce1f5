/*
 * Runs the devns launcher from the host and checks its isolation. A script inside creates a file
 * in /dev, checks the private nodes and the fake-udev directory, and checks which udevadm is
 * found. The host then must see none of it and an unchanged mount table. Status 77 skips the test
 * where no mount namespace can be made.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string mountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Exit status of `devns sh -c script`; skips the test where devns cannot work.
int devns(const std::string& script) {
    // The script goes inside single quotes, so it must not contain one itself. Its output is
    // dropped.
    const std::string command = std::string(ZELVIK_DEVNS) + " sh -c '" + script + "' >/dev/null";
    const int status = std::system(command.c_str());
    // A child killed by a signal gives -1, which matches neither 0 nor 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevnsOutside, ChangesInsideStayInside) {
    const std::string probe = "/dev/zelvik-devns-probe-" + std::to_string(getpid());
    const std::string before = mountTable();
    const int status =
        devns("touch " + probe + " && test -f " + probe +
              " && test -c /dev/null && test -L /dev/ptmx && test -d \"$ZELVIK_FAKE_UDEV\"" +
              " && echo record > \"$ZELVIK_FAKE_UDEV/ttyACM0\"" +
              " && test \"$(command -v udevadm)\" = \"$(dirname " ZELVIK_DEVNS ")/bin/udevadm\"");
    if (status == 77) GTEST_SKIP() << "no mount namespace on this machine";
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(probe.c_str(), F_OK), 0) << probe << " leaked out of the namespace";
    EXPECT_NE(access("/dev/.fake-udev", F_OK), 0);
    // An equal mount table shows that the tmpfs and devpts mounts made inside never reached the
    // test's namespace.
    EXPECT_EQ(mountTable(), before);
}

TEST(DevnsOutside, PassesOnTheCommandsExitStatus) {
    const int status = devns("exit 5");
    if (status == 77) GTEST_SKIP() << "no mount namespace on this machine";
    EXPECT_EQ(status, 5);
}

}  // namespace
