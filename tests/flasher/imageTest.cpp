// Built once per image: the uploader's source compiled with another image
// from the same generator.
#include <algorithm>

#include "flasherFixture.h"
#include "progressLines.h"

namespace flashertest {
namespace {

class ImageTest : public SimulatedDrive {};

TEST_F(ImageTest, PagesAndPadding) {
    ASSERT_EQ(zk55_bin_len, static_cast<unsigned>(EXPECTED_LENGTH));
    ASSERT_EQ(imagePages(), static_cast<size_t>(EXPECTED_PAGES));
    connect();
    ASSERT_TRUE(perform(false));

    EXPECT_EQ(drive->programmedImage(), paddedImage());
    EXPECT_EQ(drive->counts().pagePrograms, 1u);
    EXPECT_EQ(drive->counts().chunks, EXPECTED_PAGES * 32u);
    EXPECT_EQ(drive->counts().writes, static_cast<unsigned>(EXPECTED_PAGES));
    EXPECT_EQ(drive->counts().boots, 1u);
    for (const auto& page : drive->pageResults()) EXPECT_TRUE(page.accepted) << page.page;
    EXPECT_TRUE(hasProgress(output,
                            "[SKELDA] Entering bootloader mode...\n"
                            "[SKELDA] Detecting bootloader mode...\n"
                            "[SKELDA] Bootloader detected!\n",
                            EXPECTED_PAGES, EXPECTED_PAGES));
}

#ifdef EXPECTED_BYTES
TEST(ImageFile, BytesOfTheFirmwareFileUnchanged) {
    const Bytes expected = {EXPECTED_BYTES};
    EXPECT_EQ(Bytes(zk55_bin, zk55_bin + zk55_bin_len), expected);
}
#endif

}  // namespace
}  // namespace flashertest
