// Only in the binary built over the firmware file fixture.
#include <gtest/gtest.h>

#include "bytes.h"
#include "uploader.h"

namespace {

TEST(ImageFile, BytesOfTheFirmwareFileUnchanged) {
    const zelvik_test::Bytes expected = {EXPECTED_BYTES};
    EXPECT_EQ(zelvik_test::Bytes(zk55_bin, zk55_bin + zk55_bin_len), expected);
}

}  // namespace
