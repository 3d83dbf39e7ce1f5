#include "debugDump.h"

#include <cstring>
#include <iostream>
#include <string>

void printDebugDump(const char* buffer, int length) {
    if (length <= 0) {
        return;
    }
    std::cout << "Got " << length << "bytes." << std::endl;
    // The text stops at the first zero, but never runs past the dumped bytes.
    std::cout << std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) << std::endl;
    for (int i = 0; i < length; ++i) {
        std::cout << "0x" << std::hex << static_cast<short>(buffer[i]) << " ";
    }
    std::cout << std::dec << std::endl;
    std::cout << "#######################################################" << std::endl;
}
