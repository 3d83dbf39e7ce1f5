#include <gtest/gtest.h>

#include <type_traits>

#include "usbDevice.h"

namespace {

// The two builds differ only where plain char's sign shows: the processor's
// own convention must hold, or a compiler flag would quietly turn one build
// into the other's behaviour while every sign-aware test still passed.
TEST(PlainChar, HasTheProcessorsSign) {
    EXPECT_EQ(std::is_signed<char>::value, !PLAIN_CHAR_UNSIGNED);
}

TEST(PlainChar, AdapterIdOfAHighByteIsTheProcessors) {
    EXPECT_EQ(hash("\xE9"), PLAIN_CHAR_UNSIGNED ? 177806u : 177550u);
}

}  // namespace
