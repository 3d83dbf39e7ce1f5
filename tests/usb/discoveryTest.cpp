/*
 * Checks how serial nodes are recognised from fake udev records written per ttyACM index:
 * checkDeviceAvailable matches identity texts, getDeviceShortId picks the serial, UsbDevice lists
 * nodes and hashes serials, and open_device opens only matched nodes. The fixture clears the fake
 * logs before each test and removes records 0 to 10 after it, so no record or logged call carries
 * over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakeUdev.h"
#include "ptyFixture.h"
#include "usbDevice.h"

namespace {

using zelvik_test::writeUdevRecord;

const std::string vendor = "ZELVIK";
const std::string product = "ZK_USB-TO-CAN";

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { zelvik_test::clearFakeLogs(); }
    void TearDown() override {
        // Index 10 is removed too because one test writes a record there, past the ten nodes a
        // listing asks about.
        for (int i = 0; i <= 10; ++i) zelvik_test::removeUdevRecord(i);
    }
};

// With no records, listing asks udevadm about ttyACM0 through ttyACM9 in order, one call each, and
// finds nothing.
TEST_F(Discovery, NoNodeGivesAnEmptyListAfterTenRuns) {
    EXPECT_TRUE(UsbDevice::getConnectedACMDevices(vendor, product).empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("info /dev/ttyACM" + std::to_string(i));
    EXPECT_EQ(zelvik_test::udevadmCalls(), expected);
}

// Worked cut: "ZK\n\n" has four characters and is rejected, "ZK\n\n\n" has five and is accepted;
// with empty identity texts, "abcd" and "abcde" show the same cut.
TEST_F(Discovery, ShortOutputsNeverCount) {
    struct Case {
        const char* output;
        bool found;
    };
    // Vendor "Z" and product "K" are held by every output below; only the
    // length of the whole output decides.
    for (const Case& c : {Case{"ZK", false}, Case{"ZK\n", false}, Case{"ZK\n\n", false},
                          Case{"ZK\n\n\n", true}, Case{"Z\nK\n\n", true}}) {
        writeUdevRecord(0, c.output);
        EXPECT_EQ(checkDeviceAvailable("/dev/ttyACM0", "Z", "K"), c.found)
            << '"' << c.output << '"';
    }
    writeUdevRecord(0, "abcd");
    EXPECT_FALSE(checkDeviceAvailable("/dev/ttyACM0", "", ""));
    writeUdevRecord(0, "abcde");
    EXPECT_TRUE(checkDeviceAvailable("/dev/ttyACM0", "", ""));
}

// Vendor and product may share a line or sit on separate lines in either order, but each must
// appear unbroken and with exact case.
TEST_F(Discovery, IdentityTextsOnAnyLinesCaseSensitive) {
    struct Case {
        const char* output;
        bool found;
    };
    for (const Case& c : {
             Case{"E: ID_VENDOR=ZELVIK\nE: ID_MODEL=ZK_USB-TO-CAN\n", true},
             Case{"E: ID_MODEL=ZK_USB-TO-CAN\nP: x\nE: ID_VENDOR=ZELVIK", true},
             Case{"S: ZELVIK ZK_USB-TO-CAN\n", true},
             Case{"E: ID_VENDOR=ZELVIK\nE: ID_MODEL=other\n", false},
             Case{"E: ID_VENDOR=other\nE: ID_MODEL=ZK_USB-TO-CAN\n", false},
             Case{"E: ID_VENDOR=zelvik\nE: ID_MODEL=ZK_USB-TO-CAN\n", false},
             Case{"E: ID_VENDOR=ZEL\nVIK\nE: ID_MODEL=ZK_USB-TO-CAN\n", false},
         }) {
        writeUdevRecord(0, c.output);
        EXPECT_EQ(checkDeviceAvailable("/dev/ttyACM0", vendor, product), c.found) << c.output;
    }
}

// Record 10 holds an adapter yet is not listed, since only nodes 0 to 9 are asked about; the
// record at 1 lacks the identity.
TEST_F(Discovery, ListsOnlyAdapterNodesInAscendingOrder) {
    writeUdevRecord(3, zelvik_test::adapterRecord("B"));
    writeUdevRecord(0, zelvik_test::adapterRecord("A"));
    writeUdevRecord(1, "E: ID_VENDOR=OTHER\nE: ID_MODEL=MODEM\n");
    writeUdevRecord(10, zelvik_test::adapterRecord("C"));
    EXPECT_EQ(UsbDevice::getConnectedACMDevices(vendor, product),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM3"}));
}

// The expected serials follow splitting the first ID_SERIAL_SHORT line at each '=' as std::getline
// would: a trailing '=' gives no empty last piece, so "SHORT=" yields the key part, while "A=="
// ends in the empty piece between the signs. Spaces are kept, and a miss gives the empty text.
TEST_F(Discovery, SerialNumberIsTheLastPieceOfTheFirstSerialLine) {
    struct Case {
        const char* output;
        const char* serial;
    };
    for (const Case& c : {
             Case{"E: ID_SERIAL_SHORT=0042ABCD\n", "0042ABCD"},
             Case{"E: ID_SERIAL_SHORT=0042ABCD", "0042ABCD"},
             Case{"E: ID_SERIAL_SHORT=A=B\n", "B"},
             Case{"E: ID_SERIAL_SHORT=\n", "E: ID_SERIAL_SHORT"},
             Case{"E: ID_SERIAL_SHORT=A==\n", ""},
             Case{"E: ID_SERIAL_SHORT=SN7  \n", "SN7  "},
             Case{"E: ID_SERIAL=X_Y\nE: ID_SERIAL_SHORT=first\nE: ID_SERIAL_SHORT=second\n",
                  "first"},
             Case{"E: id_serial_short=lower\n", ""},
             Case{"E: ID_VENDOR=ZELVIK\n", ""},
         }) {
        writeUdevRecord(2, c.output);
        EXPECT_EQ(getDeviceShortId("/dev/ttyACM2"), c.serial) << c.output;
        EXPECT_EQ(UsbDevice::getConnectedDeviceId("/dev/ttyACM2"), hash(c.serial)) << c.output;
    }
}

// Lines of over 200 and 300 characters must be matched and returned whole.
TEST_F(Discovery, LinesLongerThanOneReadStayWhole) {
    const std::string serial(300, 'S');
    writeUdevRecord(2, "E: ID_VENDOR=" + std::string(200, '-') +
                           "ZELVIK\nE: ID_MODEL=ZK_USB-TO-CAN\n"
                           "E: ID_SERIAL_SHORT=" +
                           serial + "\n");
    EXPECT_TRUE(checkDeviceAvailable("/dev/ttyACM2", vendor, product));
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM2"), serial);
}

TEST_F(Discovery, UnknownNodeHasNoSerialAndTheEmptyHash) {
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM5"), "");
    // 5381 is what hash returns for the empty text, so a node udev does not know gets that id.
    EXPECT_EQ(UsbDevice::getConnectedDeviceId("/dev/ttyACM5"), 5381u);
}

// A node without the identity gives -1; a recognised one opens read-write and non-blocking; once
// its node is gone the record still matches, but opening fails with ENOENT.
TEST_F(Discovery, OpenDeviceOpensOnlyARecognisedNode) {
    zelvik_test::FakeAcm plain(0);
    EXPECT_EQ(open_device(plain.path(), vendor, product), -1);

    zelvik_test::FakeAcm adapter(1, "SN1");
    const int fd = open_device(adapter.path(), vendor, product);
    ASSERT_GE(fd, 0);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_NONBLOCK);
    close(fd);

    adapter.removeNode();
    EXPECT_EQ(open_device(adapter.path(), vendor, product), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Shell syntax in the path must not start a second command; had it run, the marker file would
// exist.
TEST_F(Discovery, PathIsOneShellWord) {
    EXPECT_FALSE(
        checkDeviceAvailable("/dev/ttyACM0; touch /dev/.fake-udev/pwned", vendor, product));
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM0 $(touch /dev/.fake-udev/pwned)"), "");
    EXPECT_NE(access("/dev/.fake-udev/pwned", F_OK), 0);
}

}  // namespace
