/*
 * Damages a library image in place at the spots a reader depends on. regionsOf recognises the
 * format by its first bytes and has elfRegions or peRegions list the stretches that hold headers
 * and tables; mutateImage then picks fields inside them and overwrites them with values from
 * fieldValue. Field access goes through get and put, which stay inside the buffer whatever offset
 * the file claims, so an image damaged by earlier rounds can be mapped again.
 */
#include "image_mutator.h"

#include <algorithm>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace mpfuzz {
namespace {

using Random = std::minstd_rand;

// A stretch of the file that holds fields a reader walks by.
struct Region {
    // Both come from the file and may point past its end. regionsOf drops the regions that start
    // there, and mutateImage cuts the lengths of the others.
    uint64_t offset, length;
};

// Little-endian, as both formats are on every platform the project builds for; 0 past the end.
uint64_t get(const uint8_t* data, size_t size, uint64_t offset, int width) {
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; --k)
        value = value << 8 | (offset + uint64_t(k) < size ? data[offset + uint64_t(k)] : 0);
    return value;
}

// Stops at the end of the file, so a field that overhangs is written in part and the size stays
// the same.
void put(uint8_t* data, size_t size, uint64_t offset, int width, uint64_t value) {
    for (int k = 0; k < width && offset + uint64_t(k) < size; ++k)
        data[offset + uint64_t(k)] = uint8_t(value >> (8 * k));
}

// A table's stretch, at most 4 KB of it.
Region table(uint64_t offset, uint64_t count, uint64_t entrySize) {
    return {offset, std::min<uint64_t>(count * entrySize, 4096)};
}

std::vector<Region> elfRegions(const uint8_t* d, size_t size) {
    // Byte 4 is the ELF class, 2 for 64-bit; any other value is read as 32-bit. The two layouts
    // need separate offsets because addresses take 8 bytes in one and 4 in the other.
    const bool wide = d[4] == 2;
    const auto at = [&](uint64_t offset, int width) { return get(d, size, offset, width); };
    std::vector<Region> regions = {{0, wide ? 64u : 52u}};
    const uint64_t phoff = wide ? at(0x20, 8) : at(0x1C, 4);
    const uint64_t shoff = wide ? at(0x28, 8) : at(0x20, 4);
    const uint64_t phentsize = at(wide ? 0x36 : 0x2A, 2), phnum = at(wide ? 0x38 : 0x2C, 2);
    const uint64_t shentsize = at(wide ? 0x3A : 0x2E, 2), shnum = at(wide ? 0x3C : 0x30, 2);
    regions.push_back(table(phoff, phnum, phentsize));
    regions.push_back(table(shoff, shnum, shentsize));
    // The count comes from the file and can be as high as 65535, so the walk is limited.
    for (uint64_t i = 0; i < std::min<uint64_t>(shnum, 256); ++i) {
        const uint64_t header = shoff + i * shentsize;
        const uint64_t type = at(header + 4, 4);
        const uint64_t offset = wide ? at(header + 0x18, 8) : at(header + 0x10, 4);
        const uint64_t length = wide ? at(header + 0x20, 8) : at(header + 0x14, 4);
        if (type == 6 || type == 11) regions.push_back(table(offset, 1, length)); // dynamic, dynsym
    }
    return regions;
}

std::vector<Region> peRegions(const uint8_t* d, size_t size) {
    const auto at = [&](uint64_t offset, int width) { return get(d, size, offset, width); };
    std::vector<Region> regions = {{0, 64}};
    const uint64_t pe = at(0x3C, 4);
    // Without the signature only the first header is offered, whose field at 0x3C leads to the PE
    // header.
    if (at(pe, 4) != 0x4550) return regions; // "PE\0\0"
    const uint64_t sectionCount = at(pe + 6, 2), optionalSize = at(pe + 20, 2);
    // The section table follows the optional header, whose size the file states: with pe at 0x80
    // and a size of 0xF0 it starts at 0x188.
    const uint64_t optional = pe + 24, sections = optional + optionalSize;
    regions.push_back({pe, 24 + optionalSize});
    regions.push_back(table(sections, sectionCount, 40));
    // 0x20b marks the 64-bit form, whose longer fields push the directories from 96 to 112.
    const uint64_t directories = optional + (at(optional, 2) == 0x20b ? 112 : 96);
    for (uint64_t directory = 0; directory < 2; ++directory) { // exports, imports
        // Directories give addresses in memory, so the section that covers one is needed to find
        // the place in the file: with address 0x1000 and raw 0x400, rva 0x1234 lies at 0x634.
        const uint64_t rva = at(directories + 8 * directory, 4);
        const uint64_t length = at(directories + 8 * directory + 4, 4);
        for (uint64_t s = 0; s < std::min<uint64_t>(sectionCount, 96); ++s) {
            const uint64_t header = sections + 40 * s;
            const uint64_t address = at(header + 12, 4), raw = at(header + 20, 4);
            if (rva >= address && rva < address + at(header + 16, 4))
                regions.push_back(table(raw + (rva - address), 1, length));
        }
    }
    return regions;
}

std::vector<Region> regionsOf(const uint8_t* data, size_t size) {
    std::vector<Region> regions;
    if (size >= 64 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F')
        regions = elfRegions(data, size);
    else if (size >= 64 && data[0] == 'M' && data[1] == 'Z')
        regions = peRegions(data, size);
    // After this, offsets lie inside the file and lengths are above 0, which mutateImage needs for
    // its subtraction and its remainder.
    regions.erase(
        std::remove_if(regions.begin(), regions.end(),
                       [size](const Region& r) { return r.length == 0 || r.offset >= size; }),
        regions.end());
    return regions;
}

uint64_t fieldValue(uint64_t old, int width, size_t size, Random& random) {
    // Width 8 is a case of its own, as shifting a 64-bit value by 64 is undefined.
    const uint64_t ones = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    const uint64_t choices[] = {0,
                                1,
                                ones,
                                ones >> 1,
                                (ones >> 1) + 1,
                                size,
                                size - 1,
                                size + 1,
                                size / 2,
                                old + 1,
                                old - 1,
                                old * 2,
                                old + 64,
                                old - 64,
                                old ^ (1ull << (random() % (8 * width))),
                                old + (random() % 4096),
                                uint64_t(random())};
    // The mask cuts the value to the field: a size of 70000 becomes 4464 in 2 bytes.
    return choices[random() % (sizeof choices / sizeof choices[0])] & ones;
}

} // namespace

size_t mutateImage(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    Random random(seed);
    const std::vector<Region> regions = regionsOf(data, size);
    // Empty and unrecognised input has no regions and leaves here, so size is at least 64 below.
    if (regions.empty() || random() % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    if (random() % 8 == 0) return 1 + random() % size; // cut short
    if (random() % 8 == 0) { // a long run without a terminator, for the names read from it
        // The run is cut at the end of the file, so it may be the last thing a reader meets.
        const size_t at = random() % size;
        std::fill(data + at, data + at + std::min<size_t>(size - at, 1 + random() % size),
                  uint8_t('A' + random() % 26));
        return size;
    }
    for (unsigned n = 1 + random() % 3; n > 0; --n) {
        const Region& region = regions[random() % regions.size()];
        const int widths[] = {1, 2, 4, 8};
        const int width = widths[random() % 4];
        const uint64_t length = std::min<uint64_t>(region.length, size - region.offset);
        // Rounded down to a multiple of the width from the region's start, where fields tend to
        // lie: a draw of 23 with width 4 gives 20.
        const uint64_t offset =
            region.offset + (random() % length) / uint64_t(width) * uint64_t(width);
        put(data, size, offset, width,
            fieldValue(get(data, size, offset, width), width, size, random));
    }
    return size;
}

} // namespace mpfuzz
