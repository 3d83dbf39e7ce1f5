/*
 * Tests FrameSplitter, which cuts a byte stream into frames from their first byte and keeps an
 * unfinished frame across feeds. The callback reports the current number of drives, since a frame
 * 8 is one byte plus 36 per drive. In sealed mode each frame carries four more bytes, and leading
 * 0x55 bytes are swallowed.
 */
#include <gtest/gtest.h>

#include "referenceCrc.h"
#include "sim/frameSplitter.h"
#include "simTestSupport.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::sealed;

std::vector<Bytes> feed(sim::FrameSplitter& s, const Bytes& bytes) {
    return s.feed(bytes.data(), bytes.size());
}

TEST(SimFrameSplitter, CutsRawFramesByTheirIds) {
    // The lambda reads drives by reference, so a change to it would change the next update frame's
    // length.
    size_t drives = 2;
    sim::FrameSplitter splitter(false, [&drives] { return drives; });
    Bytes update(1 + 72, 0x33);
    update[0] = 8;
    const Bytes stream = simtest::concat(
        {1, 0, 2, 5, 3, 10, 0, 4, 2, 97, 10, 0, 0x13, 0x00, 6, 0, 7, 0, 9, 0}, update);
    const std::vector<Bytes> expected = {{1, 0}, {2, 5}, {3, 10, 0}, {4, 2, 97, 10, 0, 0x13, 0x00},
                                         {6, 0}, {7, 0}, {9, 0},     update};
    EXPECT_EQ(feed(splitter, stream), expected);
    EXPECT_FALSE(splitter.hasPartial());
}

// On a raw link 0x00 and 0x55 are not frame bytes and are dropped. The frame 4 length is taken
// from its second byte, here 3 payload bytes after the five header bytes.
TEST(SimFrameSplitter, FramesSplitAcrossReadsAndUnknownBytesDropped) {
    sim::FrameSplitter splitter(false, [] { return size_t{0}; });
    EXPECT_TRUE(feed(splitter, {0x00, 0x55, 4, 3}).empty());
    EXPECT_TRUE(feed(splitter, {7, 10}).empty());
    EXPECT_EQ(feed(splitter, {0, 1, 2, 3, 8}),
              (std::vector<Bytes>{{4, 3, 7, 10, 0, 1, 2, 3}, {8}}));
    EXPECT_EQ(splitter.droppedBytes(), 2u);
}

TEST(SimFrameSplitter, SealedFramesCarryFourMoreBytesAndSwallowWakeUp) {
    sim::FrameSplitter splitter(true, [] { return size_t{1}; });
    const Bytes reset = sealed({9, 0});
    const Bytes stream = simtest::concat({0x55, 0x55}, reset);
    EXPECT_EQ(feed(splitter, stream), std::vector<Bytes>{reset});
    Bytes update(1 + 36 + 4, 0);
    update[0] = 8;
    EXPECT_EQ(feed(splitter, update), std::vector<Bytes>{update});
}

// Three drives make a frame 8 of 109 bytes, so one block stays partial until takePartial hands it
// over and clears it.
TEST(SimFrameSplitter, PartialFrameIsHandedOverAfterAQuietGap) {
    sim::FrameSplitter splitter(false, [] { return size_t{3}; });
    Bytes update(1 + 36, 0);
    update[0] = 8;
    EXPECT_TRUE(feed(splitter, update).empty());
    EXPECT_TRUE(splitter.hasPartial());
    EXPECT_EQ(splitter.takePartial(), update);
    EXPECT_FALSE(splitter.hasPartial());
}

}  // namespace
