#include "fakeUdev.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zelvik_test {

namespace {

std::string recordPath(int index) { return fakeUdevDir() + "/ttyACM" + std::to_string(index); }

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing reports any failure to open or write, and that failure becomes an exception instead
    // of a silently empty record.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A missing file yields no lines, so after clearFakeLogs both call lists are empty.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

std::string fakeUdevDir() {
    const char* dir = std::getenv("ZELVIK_FAKE_UDEV");
    // An empty variable counts as unset and falls back to the default directory.
    return dir && *dir ? dir : "/dev/.fake-udev";
}

void requirePrivateDev() {
    struct stat dirStat {
    }, ptmxStat{};
    const bool fakeUdev = stat(fakeUdevDir().c_str(), &dirStat) == 0 && S_ISDIR(dirStat.st_mode);
    // lstat is needed here, because stat would follow the /dev/ptmx link and report a character
    // device.
    const bool ptmxLink = lstat("/dev/ptmx", &ptmxStat) == 0 && S_ISLNK(ptmxStat.st_mode);
    if (!fakeUdev || !ptmxLink)
        throw std::runtime_error("not inside the private /dev of tests/support/devns");
}

std::string adapterRecord(const std::string& serial) {
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
           "N: ttyACM0\n"
           "E: SUBSYSTEM=tty\n"
           "E: ID_VENDOR=ZELVIK\n"
           "E: ID_MODEL=ZK_USB-TO-CAN\n"
           "E: ID_SERIAL=ZELVIK_ZK_USB-TO-CAN_" +
           serial +
           "\n"
           "E: ID_SERIAL_SHORT=" +
           serial +
           "\n"
           "E: ID_USB_DRIVER=cdc_acm\n";
}

void writeUdevRecord(int index, const std::string& text) {
    requirePrivateDev();
    writeFile(recordPath(index), text);
}

// The result is not checked, so removing a record that is not there does nothing.
void removeUdevRecord(int index) { unlink(recordPath(index).c_str()); }

void setSetserialStatus(int status) {
    requirePrivateDev();
    writeFile(fakeUdevDir() + "/setserial-status", std::to_string(status) + "\n");
}

std::vector<std::string> udevadmCalls() { return readLines(fakeUdevDir() + "/calls.log"); }

std::vector<std::string> setserialCalls() { return readLines(fakeUdevDir() + "/setserial.log"); }

void clearFakeLogs() {
    unlink((fakeUdevDir() + "/calls.log").c_str());
    unlink((fakeUdevDir() + "/setserial.log").c_str());
}

}  // namespace zelvik_test
