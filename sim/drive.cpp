/*
 * Simulates one drive on the bus. handlePayload routes a payload either to the application side,
 * which handles restart into the bootloader and register reads and writes, or to the bootloader,
 * which handles probe, page program, 64-byte chunks, a CRC-checked page write and boot. Registers
 * are kept in a map sized by registerSize: unset ones read as zeros, the firmware register is
 * derived from version, and one-shot registers only count nonzero writes. Writing the CAN apply
 * register defers the id and rate change until the reply is built. In the update loop the adapter
 * passes command blocks to takeCommandBlock and takes replies from fillReplyBlock.
 */
#include "sim/drive.h"

#include <cstring>
#include <fstream>

#include "crc.h"
#include "sim/registerTable.h"

namespace sim {

namespace {

constexpr uint8_t frameRestart = 0x13;
constexpr uint8_t frameWriteRegister = 0x40;
constexpr uint8_t frameReadRegister = 0x41;
constexpr uint8_t bootInit = 0xA1;
constexpr uint8_t bootPageProgram = 0xA2;
constexpr uint8_t bootBoot = 0xA3;
constexpr uint8_t bootWrite = 0xA4;
constexpr uint8_t replyFrame = 0xA0;
constexpr uint16_t regCanId = 0x001;
constexpr uint16_t regCanRate = 0x002;
constexpr uint16_t regCanApply = 0x08D;
constexpr uint16_t regFirmware = 0x802;
constexpr uint16_t regStatus = 0x805;
constexpr uint16_t regState807 = 0x807;
// Order of the five floats in data bytes 4-23 of a reply block.
constexpr uint16_t replyFloats[] = {0x063, 0x062, 0x064, 0x024, 0x023};
// 4 header bytes plus 5 floats of 4 bytes each.
constexpr uint8_t replyPayloadLength = 24;

const std::vector<uint8_t> ok = {'O', 'K'};
const std::vector<uint8_t> refused = {'E', 'R'};

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> u32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

bool validRate(uint32_t mbps) { return mbps == 1 || mbps == 2 || mbps == 5 || mbps == 8; }

}  // namespace

// Id and rate are also stored in registers so reads return them, with the rate in bits per second,
// e.g. 5 becomes 5000000. setRegister pads or cuts each value to its register's size and skips
// registers of size 0.
Drive::Drive(uint16_t canId, uint8_t rate, uint32_t firmware)
    : id(canId), rateMbps(rate), version(firmware), pageBuffer(pageSize, 0) {
    setRegisterU32(regCanId, canId);
    setRegisterU32(regCanRate, static_cast<uint32_t>(rate) * 1000000u);
    const char model[] = "ZK55 simulated drive";
    setRegister(0x010, std::vector<uint8_t>(model, model + sizeof model - 1));
    const char serial[] = "SIMDRIVE";
    setRegister(0x801, std::vector<uint8_t>(serial, serial + 8));
}

bool Drive::answersAt(uint8_t adapterRate) const {
    if (fault.silent) {
        return false;
    }
    // In the bootloader the drive listens only at rate 1, whatever rate it is configured for.
    return bootloader ? adapterRate == 1 : adapterRate == rateMbps;
}

uint32_t Drive::firmwareVersion() const { return version; }

// Only the boot state and the partial page are reset; the image and page results remain until the
// next page-program command.
void Drive::enterBootloader() {
    bootloader = true;
    bootState = Boot::Idle;
    chunksInPage = 0;
}

std::optional<std::vector<uint8_t>> Drive::handlePayload(const std::vector<uint8_t>& payload) {
    if (fault.silent || payload.empty()) {
        return std::nullopt;
    }
    return bootloader ? handleBootloader(payload) : handleApplication(payload);
}

std::optional<std::vector<uint8_t>> Drive::handleApplication(const std::vector<uint8_t>& payload) {
    const uint8_t frameId = payload[0];
    if (frameId == frameRestart) {
        // A restart is counted even when the refuseRestart fault suppresses it.
        ++count.restarts;
        if (fault.refuseRestart) {
            return std::nullopt;
        }
        enterBootloader();
        return ok;
    }
    // Byte 1 of a register frame is not read, and the reply carries 0 in that position.
    if ((frameId != frameWriteRegister && frameId != frameReadRegister) || payload.size() < 2) {
        return std::nullopt;
    }
    std::vector<uint8_t> reply = handleRegisters(payload, frameId == frameWriteRegister);
    // The answer still goes out under the old id and rate.
    if (canConfigPending) {
        applyCanConfiguration();
    }
    return reply;
}

// Entries after byte 1 are a register number (lo, hi) followed by registerSize bytes; reads must
// also carry those bytes. The reply echoes each number followed by its value after any write.
// Parsing stops at the first entry that does not fit, and an entry for a size-0 register occupies
// only its 2 number bytes.
std::vector<uint8_t> Drive::handleRegisters(const std::vector<uint8_t>& payload, bool write) {
    ++(write ? count.registerWrites : count.registerReads);
    std::vector<uint8_t> reply = {payload[0], 0};
    size_t at = 2;
    while (at + 2 <= payload.size()) {
        const uint16_t reg = static_cast<uint16_t>(payload[at] | payload[at + 1] << 8);
        const size_t size = registerSize(reg);
        if (at + 2 + size > payload.size()) {
            break;
        }
        reply.push_back(payload[at]);
        reply.push_back(payload[at + 1]);
        if (write && size > 0) {
            const auto value = payload.begin() + static_cast<std::ptrdiff_t>(at + 2);
            setRegister(reg,
                        std::vector<uint8_t>(value, value + static_cast<std::ptrdiff_t>(size)));
        }
        const std::vector<uint8_t> value = registerValue(reg);
        reply.insert(reply.end(), value.begin(), value.end());
        at += 2 + size;
    }
    return reply;
}

void Drive::setRegister(uint16_t reg, const std::vector<uint8_t>& value) {
    const size_t size = registerSize(reg);
    // Zero-size registers and the firmware register are never stored, so writes to them are
    // dropped.
    if (size == 0 || reg == regFirmware) {
        return;
    }
    std::vector<uint8_t> stored(size, 0);
    std::memcpy(stored.data(), value.data(), std::min(size, value.size()));
    // A one-shot register is never stored and always reads as zeros; a nonzero first byte only
    // counts a trigger, and on the apply register it also marks the CAN change as pending.
    if (isOneShotRegister(reg)) {
        if (stored[0] != 0) {
            ++oneShots[reg];
            canConfigPending = canConfigPending || reg == regCanApply;
        }
        return;
    }
    registers[reg] = stored;
}

void Drive::setRegisterU32(uint16_t reg, uint32_t value) { setRegister(reg, u32Bytes(value)); }

// The float's bits are stored in little-endian order, like any u32.
void Drive::setRegisterFloat(uint16_t reg, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    setRegisterU32(reg, bits);
}

std::vector<uint8_t> Drive::registerValue(uint16_t reg) const {
    if (reg == regFirmware) {
        return u32Bytes(version);
    }
    const auto it = registers.find(reg);
    // Unset registers read as zeros of their size, which is empty for unknown registers.
    return it != registers.end() ? it->second : std::vector<uint8_t>(registerSize(reg), 0);
}

float Drive::registerFloat(uint16_t reg) const {
    const std::vector<uint8_t> v = registerValue(reg);
    float f = 0;
    // Gives 0 unless the register is exactly 4 bytes wide.
    if (v.size() == sizeof f) {
        std::memcpy(&f, v.data(), sizeof f);
    }
    return f;
}

unsigned Drive::oneShotCount(uint16_t reg) const {
    const auto it = oneShots.find(reg);
    return it != oneShots.end() ? it->second : 0;
}

void Drive::applyCanConfiguration() {
    canConfigPending = false;
    const std::vector<uint8_t> newId = registerValue(regCanId);
    // Integer division: 2500000 gives 2 and is accepted as 2 Mbps. An invalid rate keeps the old
    // rate, but the id still changes.
    const uint32_t newRate = readU32(registerValue(regCanRate).data()) / 1000000u;
    id = static_cast<uint16_t>(newId[0] | newId[1] << 8);
    if (validRate(newRate)) {
        rateMbps = static_cast<uint8_t>(newRate);
    }
}

void Drive::takeCommandBlock(const uint8_t* block) {
    ++count.commandBlocks;
    // Copies exactly blockSize bytes, so the caller must supply a whole 36-byte block.
    commandBlock.assign(block, block + blockSize);
}

void Drive::fillReplyBlock(uint8_t* block) const {
    // Zeroing first leaves bytes 27-35, past the 24 data bytes, at zero.
    std::memset(block, 0, blockSize);
    block[0] = static_cast<uint8_t>(id);
    block[1] = static_cast<uint8_t>(id >> 8);
    block[2] = replyPayloadLength;
    uint8_t* data = block + 3;
    data[0] = replyFrame;
    const std::vector<uint8_t> status = registerValue(regStatus);
    data[1] = status[0];
    data[2] = status[1];
    const float state807 = registerFloat(regState807);
    // The float is truncated to one byte, e.g. 3.7 becomes 3; values outside (0, 256) are sent as
    // 0.
    data[3] = state807 > 0 && state807 < 256 ? static_cast<uint8_t>(state807) : 0;
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> v = registerValue(replyFloats[i]);
        std::memcpy(data + 4 + 4 * i, v.data(), 4);
    }
}

template <typename T>
void Drive::spendFault(std::optional<T>& armed, unsigned& times) {
    // times 0 keeps the fault armed for good; otherwise each hit counts down and the fault is
    // disarmed at zero, e.g. times 2 disarms it on the second hit.
    if (times != 0 && --times == 0) {
        armed.reset();
    }
}

std::optional<std::vector<uint8_t>> Drive::handleBootloader(const std::vector<uint8_t>& payload) {
    // Any 64-byte payload counts as a chunk whatever its first byte, and this check runs before
    // all others.
    if (payload.size() == chunkSize) {
        return pageChunk(payload);
    }
    // A restart in the bootloader is always accepted; refuseRestart is not applied here.
    if (payload[0] == frameRestart) {
        ++count.restarts;
        enterBootloader();
        return ok;
    }
    if (payload[0] < bootInit || payload[0] > bootWrite) {
        return std::nullopt;  // the bootloader knows no other frame
    }
    if (payload[0] == bootInit) {
        // Ignored probes are also counted, so the first ignoreProbes probes get no answer.
        ++count.probes;
        if (count.probes <= fault.ignoreProbes) {
            return std::nullopt;
        }
    }
    // Commands other than the ignored probes must be exactly 5 bytes: the id and a little-endian
    // 32-bit argument.
    if (payload.size() != 5) {
        return refused;
    }
    return bootCommand(payload);
}

std::vector<uint8_t> Drive::bootCommand(const std::vector<uint8_t>& payload) {
    switch (payload[0]) {
        case bootInit:
            if (readU32(&payload[1]) != flashAddress) {
                return refused;
            }
            // A probe during programming leaves the Programming state unchanged.
            if (bootState == Boot::Idle) {
                bootState = Boot::Probed;
            }
            return ok;
        case bootPageProgram:
            ++count.pagePrograms;
            // Page programming requires an earlier probe; it restarts page numbering and discards
            // the image and page results.
            if (bootState == Boot::Idle) {
                return refused;
            }
            bootState = Boot::Programming;
            page = 0;
            chunksInPage = 0;
            image.clear();
            pages.clear();
            return ok;
        case bootWrite:
            return writePage(payload);
        case bootBoot:
            ++count.boots;
            bootloader = false;
            bootState = Boot::Idle;
            // The version changes only if a post-boot version was set and at least one page was
            // accepted since the last page-program command.
            if (versionAfterBoot && !image.empty()) {
                version = *versionAfterBoot;
            }
            return ok;
        default:
            return refused;
    }
}

std::vector<uint8_t> Drive::pageChunk(const std::vector<uint8_t>& payload) {
    ++count.chunks;
    // Refused unless programming is active and the page buffer still lacks some of its 32 chunks.
    if (bootState != Boot::Programming || chunksInPage == chunksPerPage) {
        return refused;
    }
    // A refused chunk does not advance chunksInPage, so a resend can succeed once the fault is
    // spent.
    if (fault.failChunk && fault.failChunk->first == page &&
        fault.failChunk->second == chunksInPage) {
        spendFault(fault.failChunk, fault.failChunkTimes);
        return refused;
    }
    std::memcpy(&pageBuffer[chunksInPage * chunkSize], payload.data(), chunkSize);
    ++chunksInPage;
    return ok;
}

std::vector<uint8_t> Drive::writePage(const std::vector<uint8_t>& payload) {
    ++count.writes;
    // The page write needs all 32 chunks; the CRC covers the full 2048-byte buffer.
    if (bootState != Boot::Programming || chunksInPage != chunksPerPage) {
        return refused;
    }
    Crc crc;
    const uint32_t computed = crc.calcCrc(reinterpret_cast<char*>(pageBuffer.data()), pageSize);
    const uint32_t sent = readU32(&payload[1]);
    bool accepted = computed == sent;
    if (fault.refusePage && *fault.refusePage == page) {
        accepted = false;
        spendFault(fault.refusePage, fault.refusePageTimes);
    }
    // Every attempt is recorded. The chunk count resets either way, so a refused page must be
    // resent chunk by chunk, and the page number advances only when a page is accepted.
    pages.push_back({page, sent, computed, accepted});
    chunksInPage = 0;
    if (!accepted) {
        std::fill(pageBuffer.begin(), pageBuffer.end(), 0);
        return refused;
    }
    // The image grows to cover the page, e.g. page 2 makes it at least 6144 bytes.
    image.resize(std::max(image.size(), (page + 1) * pageSize), 0);
    std::memcpy(&image[page * pageSize], pageBuffer.data(), pageSize);
    std::fill(pageBuffer.begin(), pageBuffer.end(), 0);
    ++page;
    return ok;
}

bool Drive::writeImage(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // False if the file could not be opened or the write or flush failed.
    return static_cast<bool>(file.flush());
}

}  // namespace sim
