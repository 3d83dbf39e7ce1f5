// The CRC seal behind every SPI and UART answer, against a bitwise
// CRC-32/MPEG-2 that shares nothing with the library's table.

#include <memory>

#include "crc.h"
#include "fuzzSupport.h"

using namespace fuzz_support;

namespace {

// Exactly as long as the bytes, so a read past them shows.
std::unique_ptr<char[]> copyOf(const uint8_t* data, size_t size, size_t room) {
    std::unique_ptr<char[]> copy(new char[size + room]);
    std::copy(data, data + size, copy.get());
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Crc crc;
    const auto len = static_cast<unsigned int>(size);

    auto answer = copyOf(data, size, 0);
    require(crc.checkCrcBuf(answer.get(), len) == sealedAnswer(data, size),
            "an answer passes when its last 4 bytes seal the rest");

    auto frame = copyOf(data, size, sealLen);
    require(crc.addCrcToBuf(frame.get(), len) == static_cast<int>(len + sealLen),
            "sealing adds 4 bytes");
    const auto* sealedFrame = reinterpret_cast<const uint8_t*>(frame.get());
    require(std::equal(data, data + size, sealedFrame), "sealing leaves the frame alone");
    require(word32(sealedFrame + size) == referenceCrc(data, size),
            "the seal is the CRC, low byte first");
    require(crc.checkCrcBuf(frame.get(), len + sealLen) == (size > 0),
            "a sealed frame passes, unless empty");
    return 0;
}
