// Linked once per image: the uploader's source compiled with another image
// from the same generator.
#include <algorithm>

#include "flasherFixture.h"
#include "imageExpectations.h"
#include "progressLines.h"

namespace flashertest {
namespace {

class ImageTest : public SimulatedDrive {};

// The two ASSERTs stop the case before any upload when the linked image is not the one this binary
// was built to expect.
TEST_F(ImageTest, PagesAndPadding) {
    ASSERT_EQ(zk55_bin_len, expectedImageLength);
    ASSERT_EQ(imagePages(), expectedImagePages);
    connect();
    ASSERT_TRUE(perform(false));

    EXPECT_EQ(drive->programmedImage(), paddedImage());
    EXPECT_EQ(drive->counts().pagePrograms, 1u);
    // Each page is counted as 32 chunks, so a 37-page image must give 1,184.
    EXPECT_EQ(drive->counts().chunks, expectedImagePages * 32u);
    EXPECT_EQ(drive->counts().writes, static_cast<unsigned>(expectedImagePages));
    EXPECT_EQ(drive->counts().boots, 1u);
    for (const auto& page : drive->pageResults()) EXPECT_TRUE(page.accepted) << page.page;
    // All expectedImagePages progress lines must follow the three bootloader lines, so the
    // captured output ends with the 100% line.
    EXPECT_TRUE(hasProgress(output,
                            "[SKELDA] Entering bootloader mode...\n"
                            "[SKELDA] Detecting bootloader mode...\n"
                            "[SKELDA] Bootloader detected!\n",
                            expectedImagePages, expectedImagePages));
}

}  // namespace
}  // namespace flashertest
