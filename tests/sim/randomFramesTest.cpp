/*
 * Feeds 20000 random frames, from a fixed seed so runs repeat, to an adapter model with three
 * drives, one of them in its bootloader. About a quarter go over the sealed link and the rest go
 * raw. Each raw frame is also fed to a FrameSplitter so it meets the same noise. Every answer that
 * comes back is checked against the size its frame id dictates, after the 4 seal bytes are taken
 * off sealed answers.
 */
#include <gtest/gtest.h>

#include <random>

#include "referenceCrc.h"
#include "sim/adapter.h"
#include "sim/frameSplitter.h"
#include "simTestSupport.h"

namespace {

using zelvik_test::Bytes;
using zelvik_test::sealed;

// Random frames of every known id, short and long, must never crash the
// model, and every answer keeps the size its frame id gives it.
TEST(SimRandomFrames, AnswersStayWithinTheirSizes) {
    std::mt19937 rng(20261215);
    sim::Adapter adapter;
    adapter.addDrive(10).enterBootloader();
    adapter.addDrive(11);
    adapter.addDrive(0x0A0B, 2);
    sim::FrameSplitter splitter(false, [&adapter] { return adapter.registeredIds().size(); });
    const uint8_t ids[] = {1, 2, 3, 4, 6, 7, 8, 9, 0, 0x55};
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 79 bytes, covering frames cut short as well as ones with trailing
        // bytes.
        Bytes frame(rng() % 80);
        for (uint8_t& b : frame) {
            b = static_cast<uint8_t>(rng());
        }
        if (!frame.empty()) {
            frame[0] = ids[rng() % sizeof ids];
        }
        if (frame.size() > 4 && frame[0] == 4 && rng() % 2) {
            // Half of the id-4 frames longer than 4 bytes get a consistent header: byte 1 holds
            // the length past the 5 header bytes, and bytes 3 and 4 name drive 10 or 11 low byte
            // first. These reach the drive code instead of being rejected early.
            frame[1] = static_cast<uint8_t>(frame.size() - 5);  // a well-formed length
            frame[3] = static_cast<uint8_t>(10 + rng() % 2);
            frame[4] = 0;
        }
        const auto link = rng() % 4 == 0 ? sim::Adapter::Link::Sealed : sim::Adapter::Link::Raw;
        const auto answer =
            adapter.exchange(link == sim::Adapter::Link::Sealed ? sealed(frame) : frame, link);
        splitter.feed(frame.data(), frame.size());
        if (!answer) {
            continue;
        }
        // Sealed answers carry 4 seal bytes that are not part of the answer size.
        const size_t size = answer->bytes.size() - (link == sim::Adapter::Link::Sealed ? 4 : 0);
        switch (frame[0]) {
            case 1:
                EXPECT_EQ(size, 33u);
                break;
            case 2:
                EXPECT_EQ(size, 6u);
                break;
            case 4:
                EXPECT_EQ(size, 66u);
                break;
            case 8:
                EXPECT_EQ(size, frame.size());
                break;
            default:
                EXPECT_EQ(size, 2u);
        }
    }
    adapter.log().clear();
}

}  // namespace
