#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapterFrames.h"
#include "bytes.h"
#include "referenceCrc.h"
#include "sim/adapter.h"
#include "sim/simBus.h"
#include "skelda.h"
#include "stdoutCapture.h"
#include "uploader.h"

namespace flashertest {

using zelvik_test::Bytes;
using zelvik_test::genericFrame;
using zelvik_test::referenceCrc;

// The embedded image zero-padded to whole pages, as a drive must store it.
inline Bytes paddedImage() {
    Bytes image(zk55_bin, zk55_bin + zk55_bin_len);
    image.resize((image.size() + 2047) / 2048 * 2048, 0);
    return image;
}

inline size_t imagePages() { return (zk55_bin_len + 2047) / 2048; }

// Where a fault is aimed at a page that a short image lacks, its last page
// takes the fault.
inline uint32_t pageOrLast(uint32_t page) {
    return std::min(page, static_cast<uint32_t>(imagePages()) - 1);
}

// Image sizes the suite is run with, their layout written out. Any other
// image is checked against the derived layout only.
struct KnownImage {
    uint32_t length;
    size_t pages;
    size_t lastPageBytes;
    size_t padding;
    size_t framesSent;  // restart, probe, page programming, 33 a page, start
    std::string firstProgressLine;
};

inline const KnownImage* knownImage() {
    static const KnownImage table[] = {
        {73848, 37, 120, 1928, 1225,
         "\r[SKELDA]   2% [|" + std::string(59, ' ') + "] Downloading... "},
        {50001, 25, 849, 1199, 829,
         "\r[SKELDA]   4% [||" + std::string(58, ' ') + "] Downloading... "},
        {4096, 2, 2048, 0, 70,
         "\r[SKELDA]  50% [" + std::string(30, '|') + std::string(30, ' ') + "] Downloading... "},
        {2048, 1, 2048, 0, 37,
         "\r[SKELDA] 100% [" + std::string(60, '|') + "] Downloading... \r\n"},
        {1, 1, 1, 2047, 37, "\r[SKELDA] 100% [" + std::string(60, '|') + "] Downloading... \r\n"},
    };
    for (const auto& known : table) {
        if (known.length == zk55_bin_len) return &known;
    }
    return nullptr;
}

inline std::string count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return std::to_string(n);
}

// One simulated adapter with drive 12 on its bus, reached in-process through
// a real adapter object.
class SimulatedDrive : public testing::Test {
protected:
    static constexpr uint16_t driveId = 12;

    void connect(zelvik::SkeldaBaudrate_E rate = zelvik::BAUD_1M, uint8_t driveRate = 1) {
        drive = &adapter.addDrive(driveId, driveRate);
        bus = std::make_shared<sim::SimBus>(adapter);
        zelvik_test::StdoutCapture quiet;
        skelda = std::make_unique<zelvik::Skelda>(rate, true, bus);
        quiet.take();
        adapter.log().clear();
        uploader = std::make_unique<zelvik::Uploader>(skelda.get());
    }

    bool perform(bool directly, uint16_t id = driveId) {
        zelvik_test::StdoutCapture capture;
        bool ok = uploader->perform(id, directly);
        output = capture.take();
        return ok;
    }

    std::vector<Bytes> framesSent() { return adapter.log().framesFromHost(); }

    sim::Adapter adapter;
    sim::Drive* drive = nullptr;
    std::shared_ptr<sim::SimBus> bus;
    std::unique_ptr<zelvik::Skelda> skelda;
    std::unique_ptr<zelvik::Uploader> uploader;
    std::string output;
};

}  // namespace flashertest
