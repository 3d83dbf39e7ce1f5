#pragma once

#include <string>
#include <vector>

// The records and logs of the stand-in udevadm and setserial (tests/support/bin)
// that tests/support/devns puts first on PATH.
namespace zelvik_test {

// $ZELVIK_FAKE_UDEV, or /dev/.fake-udev.
std::string fakeUdevDir();

// Throws std::runtime_error unless /dev is the private one made by devns, so
// that no test ever plants nodes in the machine's real /dev.
void requirePrivateDev();

// udevadm-like text of a Skelda adapter: manufacturer "ZELVIK", product
// "ZK_USB-TO-CAN" and the line "E: ID_SERIAL_SHORT=<serial>".
std::string adapterRecord(const std::string& serial);

// What "udevadm info /dev/ttyACM<index>" prints from now on; the text is
// written as it stands (no newline added).
void writeUdevRecord(int index, const std::string& text);
void removeUdevRecord(int index);

// Exit status of every later setserial run.
void setSetserialStatus(int status);

// One entry per run, the arguments as one line: "info /dev/ttyACM0" and
// "/dev/ttyACM0 low_latency".
std::vector<std::string> udevadmCalls();
std::vector<std::string> setserialCalls();
void clearFakeLogs();

}  // namespace zelvik_test
