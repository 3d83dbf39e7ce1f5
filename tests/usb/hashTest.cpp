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
    EXPECT_EQ(hash("zzzzzzzzzzzzzzzzzzzz"), 0x8E1FEF551ACEF48Du);
}

}  // namespace
