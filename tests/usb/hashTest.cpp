#include <gtest/gtest.h>

#include <type_traits>

#include "usbDevice.h"

namespace {

TEST(UsbHash, Djb2OverPlainChar) {
    EXPECT_EQ(hash(""), 5381u);
    EXPECT_EQ(hash("abc"), 193485963u);
    // A byte above 0x7F adds its value minus 256 where char is signed (x86-64).
    EXPECT_EQ(hash("\xE9"), std::is_signed<char>::value ? 177550u : 177806u);
}

TEST(UsbHash, WrapsModulo2To64) {
    // 33^13 passes 2^64: the arithmetic must stay unsigned 64-bit.
    uint64_t expected = 5381;
    for (int i = 0; i < 20; ++i) expected = expected * 33 + 'z';
    EXPECT_EQ(hash(std::string(20, 'z').c_str()), expected);
}

}  // namespace
