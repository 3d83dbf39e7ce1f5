/*
 * Answers, from fixed tables of inclusive id ranges, how many value bytes a drive register has and
 * whether it is one-shot; lookups scan the small constant tables in turn.
 */
#include "sim/registerTable.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace sim {

namespace {

struct Range {
    uint16_t first;
    uint16_t last;
};

template <std::size_t N>
bool inRanges(uint16_t reg, const Range (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [reg](const Range& r) { return reg >= r.first && reg <= r.last; });
}

constexpr Range oneByte[] = {{0x004, 0x004}, {0x01E, 0x020}, {0x025, 0x026}, {0x080, 0x085},
                             {0x087, 0x08D}, {0x140, 0x141}, {0x160, 0x160}, {0x600, 0x600},
                             {0x803, 0x804}, {0x808, 0x808}};
constexpr Range twoBytes[] = {{0x003, 0x003}, {0x018, 0x018}, {0x01D, 0x01D},
                              {0x142, 0x142}, {0x161, 0x161}, {0x805, 0x805}};
constexpr Range fourBytes[] = {
    // 32-bit integers
    {0x001, 0x002},
    {0x011, 0x011},
    {0x022, 0x022},
    {0x800, 0x800},
    {0x802, 0x802},
    {0x809, 0x80E},
    {0x810, 0x810},
    {0xEF00, 0xEF00},
    // floats
    {0x012, 0x017},
    {0x019, 0x01C},
    {0x021, 0x021},
    {0x023, 0x024},
    {0x030, 0x032},
    {0x034, 0x034},
    {0x040, 0x042},
    {0x044, 0x044},
    {0x050, 0x051},
    {0x062, 0x064},
    {0x100, 0x105},
    {0x110, 0x115},
    {0x120, 0x125},
    {0x150, 0x152},
    {0x700, 0x700},
    {0x806, 0x807},
    {0xEF01, 0xEF01}};
// The two ranges leave out 0x086 and 0x087, so 0x087 is a one-byte register that is not one-shot.
constexpr Range oneShot[] = {{0x080, 0x085}, {0x088, 0x08D}};

}  // namespace

uint16_t registerSize(uint16_t reg) {
    // The 24- and 8-byte ids are tested first; the range tables follow, and an id in none of them,
    // such as 0x005 or 0x086, yields 0.
    if (reg == 0x010) {
        return 24;
    }
    if (reg == 0x801) {
        return 8;
    }
    if (inRanges(reg, oneByte)) {
        return 1;
    }
    if (inRanges(reg, twoBytes)) {
        return 2;
    }
    if (inRanges(reg, fourBytes)) {
        return 4;
    }
    return 0;
}

bool isOneShotRegister(uint16_t reg) { return inRanges(reg, oneShot); }

}  // namespace sim
