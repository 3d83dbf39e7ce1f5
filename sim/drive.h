#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Version word as the drive and the adapter report it: major, minor,
// revision, tag, most significant byte first.
constexpr uint32_t versionWord(uint8_t major, uint8_t minor, uint8_t revision, char tag) {
    return static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16 |
           static_cast<uint32_t>(revision) << 8 | static_cast<uint8_t>(tag);
}

// One simulated ZK55 drive: its register file, its CAN settings, its command
// block handling in the update loop and its bootloader. Not thread-safe: the
// adapter that owns it serialises every call.
class Drive {
public:
    static constexpr uint32_t flashAddress = 0x08005000;
    static constexpr size_t pageSize = 2048;
    static constexpr size_t chunkSize = 64;
    static constexpr size_t chunksPerPage = pageSize / chunkSize;
    static constexpr size_t blockSize = 36;

    struct Faults {
        bool refuseRestart = false;  // no answer to the restart, stays in the application
        unsigned ignoreProbes = 0;   // the first K probes get no answer
        std::optional<std::pair<uint32_t, uint32_t>> failChunk;  // (page, chunk) answered "ER"
        unsigned failChunkTimes = 1;                             // 0 = every time
        std::optional<uint32_t> refusePage;  // write command of this page answered "ER"
        unsigned refusePageTimes = 1;        // 0 = every time
        bool silent = false;                 // answers nothing at all, not even a ping
    };

    struct PageResult {
        uint32_t page;
        uint32_t sentCrc;
        uint32_t computedCrc;
        bool accepted;
    };

    struct Counts {
        unsigned restarts = 0;
        unsigned probes = 0;
        unsigned pagePrograms = 0;
        unsigned chunks = 0;
        unsigned writes = 0;
        unsigned boots = 0;
        unsigned registerReads = 0;
        unsigned registerWrites = 0;
        unsigned commandBlocks = 0;
    };

    explicit Drive(uint16_t canId, uint8_t rateMbps = 1,
                   uint32_t firmware = versionWord(2, 4, 0, 'r'));

    // The drive's answer to one CAN-FD payload; nullopt when it stays silent.
    std::optional<std::vector<uint8_t>> handlePayload(const std::vector<uint8_t>& payload);
    // Whether the drive takes part in traffic at this CAN data rate.
    bool answersAt(uint8_t adapterRate) const;
    void takeCommandBlock(const uint8_t* block);
    void fillReplyBlock(uint8_t* block) const;

    uint16_t canId() const { return id; }
    uint8_t rate() const { return rateMbps; }
    bool inBootloader() const { return bootloader; }
    void enterBootloader();
    uint32_t firmwareVersion() const;
    // The version the drive reports once it boots a freshly programmed image.
    void setVersionAfterBoot(uint32_t word) { versionAfterBoot = word; }

    std::vector<uint8_t> registerValue(uint16_t reg) const;
    void setRegister(uint16_t reg, const std::vector<uint8_t>& value);
    void setRegisterU32(uint16_t reg, uint32_t value);
    void setRegisterFloat(uint16_t reg, float value);
    unsigned oneShotCount(uint16_t reg) const;
    const std::vector<uint8_t>& lastCommandBlock() const { return commandBlock; }

    // Pages written since the last page-program command, each 2048 bytes.
    const std::vector<uint8_t>& programmedImage() const { return image; }
    bool writeImage(const std::string& path) const;
    const std::vector<PageResult>& pageResults() const { return pages; }
    const Counts& counts() const { return count; }
    Faults& faults() { return fault; }

private:
    enum class Boot { Idle, Probed, Programming };

    std::optional<std::vector<uint8_t>> handleApplication(const std::vector<uint8_t>& payload);
    std::optional<std::vector<uint8_t>> handleBootloader(const std::vector<uint8_t>& payload);
    std::vector<uint8_t> handleRegisters(const std::vector<uint8_t>& payload, bool write);
    std::vector<uint8_t> bootCommand(const std::vector<uint8_t>& payload);
    std::vector<uint8_t> pageChunk(const std::vector<uint8_t>& payload);
    std::vector<uint8_t> writePage(const std::vector<uint8_t>& payload);
    void applyCanConfiguration();
    float registerFloat(uint16_t reg) const;
    template <typename T>
    static void spendFault(std::optional<T>& armed, unsigned& times);

    uint16_t id;
    uint8_t rateMbps;
    uint32_t version;
    std::optional<uint32_t> versionAfterBoot;
    bool bootloader = false;
    bool canConfigPending = false;
    Boot bootState = Boot::Idle;
    uint32_t page = 0;
    size_t chunksInPage = 0;
    std::vector<uint8_t> pageBuffer;
    std::vector<uint8_t> image;
    std::vector<PageResult> pages;
    std::map<uint16_t, std::vector<uint8_t>> registers;
    std::map<uint16_t, unsigned> oneShots;
    std::vector<uint8_t> commandBlock;
    Counts count;
    Faults fault;
};

}  // namespace sim
