// The output of "udevadm info": whether it names the adapter, and the serial
// number in it. The first input byte chooses between the adapter's own
// identity texts and two short ones taken from the input.

#include <string>

#include "fuzzSupport.h"
#include "usbDevice.h"

using namespace fuzz_support;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool anyLineHolds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Output of more than 4 characters with each text on some line.
bool namesAdapter(const std::string& info, const std::string& vendor, const std::string& product) {
    const auto lines = linesOf(info);
    return info.size() > 4 && anyLineHolds(lines, vendor) && anyLineHolds(lines, product);
}

// The text after the last "=" of the first line that holds ID_SERIAL_SHORT;
// when the line ends in "=", the text before that one.
std::string serialNumber(const std::string& info) {
    for (std::string line : linesOf(info)) {
        if (line.find("ID_SERIAL_SHORT") == std::string::npos) continue;
        if (line.back() == '=') line.pop_back();
        const size_t equals = line.rfind('=');
        return equals == std::string::npos ? line : line.substr(equals + 1);
    }
    return "";
}

// A short text from the input, its length in the byte before it.
std::string takeText(const uint8_t*& data, size_t& size) {
    if (size == 0) return "";
    const size_t len = std::min<size_t>(data[0] % 8, size - 1);
    std::string text(reinterpret_cast<const char*>(data + 1), len);
    data += 1 + len;
    size -= 1 + len;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool ownTexts = data[0] & 1;
    ++data;
    --size;
    std::string vendor = "ZELVIK";
    std::string product = "ZK_USB-TO-CAN";
    if (ownTexts) {
        vendor = takeText(data, size);
        product = takeText(data, size);
    }
    const std::string info(reinterpret_cast<const char*>(data), size);
    require(udevOutputNamesAdapter(info, vendor, product) == namesAdapter(info, vendor, product),
            "the adapter is named by its two texts on lines of a long enough output");
    const std::string serial = serialNumberOfUdevOutput(info);
    require(serial.find('\n') == std::string::npos, "a serial number never holds a newline");
    require(serial == serialNumber(info), "the serial number is the last value of its line");
    return 0;
}
