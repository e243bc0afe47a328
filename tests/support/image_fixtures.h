// Small library images made byte by byte, so that every build has an ELF and a PE file to read,
// whichever of them it can load: a shared library exporting MP_GetFactory, needing one other
// library, and (the ELF one) carrying the description section.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mptest {

// A file's bytes, written into place.
class ImageBytes {
public:
    std::vector<uint8_t> bytes;

    template <typename T> void put(uint64_t at, T value) {
        if (bytes.size() < at + sizeof(T)) bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T)); // both formats are little-endian
    }
    // 8 bytes for a 64-bit file, else 4.
    void putWord(uint64_t at, uint64_t value, bool wide) {
        if (wide)
            put<uint64_t>(at, value);
        else
            put<uint32_t>(at, uint32_t(value));
    }
    // Appends text at the next multiple of 8; returns where it starts.
    uint64_t append(const std::string& text) {
        bytes.resize((bytes.size() + 7) / 8 * 8);
        const uint64_t at = bytes.size();
        bytes.insert(bytes.end(), text.begin(), text.end());
        return at;
    }
};

// ELF header fields: where each lies for a 64-bit file and a 32-bit one.
struct ElfField {
    uint64_t wide, narrow;
    uint64_t at(bool isWide) const { return isWide ? wide : narrow; }
};
constexpr ElfField elfSectionTable{0x28, 0x20}, elfSectionEntrySize{0x3A, 0x2E},
    elfSectionCount{0x3C, 0x30}, elfSectionNames{0x3E, 0x32};

// A shared library for the ELF machine number given (62: x86-64, 3: x86, 183: AArch64).
inline std::vector<uint8_t> elfLibrary(uint16_t machine, bool wide) {
    ImageBytes image;
    const uint64_t headerSize = wide ? 64 : 52, programSize = wide ? 56 : 32;
    const uint64_t sectionSize = wide ? 64 : 40, symbolSize = wide ? 24 : 16;
    const uint64_t dynamicSize = wide ? 16 : 8;
    image.bytes.resize(headerSize + programSize);

    const std::string names("\0.shstrtab\0.dynstr\0.dynsym\0.dynamic\0.gmpxml\0", 44);
    const uint64_t namesAt = image.append(names);
    const uint64_t stringsAt = image.append(std::string("\0MP_GetFactory\0libc.so.6\0", 25));
    const uint64_t symbolsAt = image.append(std::string(2 * symbolSize, '\0'));
    image.put<uint32_t>(symbolsAt + symbolSize, 1);                     // "MP_GetFactory"
    image.put<uint8_t>(symbolsAt + symbolSize + (wide ? 4 : 12), 0x12); // global function
    image.put<uint16_t>(symbolsAt + symbolSize + (wide ? 6 : 14), 1);   // defined
    const uint64_t dynamicAt = image.append(std::string(2 * dynamicSize, '\0'));
    image.putWord(dynamicAt, 1, wide);                   // DT_NEEDED
    image.putWord(dynamicAt + (wide ? 8 : 4), 15, wide); // "libc.so.6"
    const uint64_t descriptionAt = image.append("<PluginList/>");

    struct Section {
        uint32_t name, type;
        uint64_t offset, size;
        uint32_t link;
        uint64_t entrySize;
    };
    const Section sections[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 3, namesAt, names.size(), 0, 0},                 // .shstrtab
        {11, 3, stringsAt, 25, 0, 0},                        // .dynstr
        {19, 11, symbolsAt, 2 * symbolSize, 2, symbolSize},  // .dynsym
        {27, 6, dynamicAt, 2 * dynamicSize, 2, dynamicSize}, // .dynamic
        {36, 1, descriptionAt, 13, 0, 0},                    // .gmpxml
    };
    const uint64_t table = image.append("");
    for (uint64_t i = 0; i < std::size(sections); ++i) {
        const uint64_t at = table + i * sectionSize;
        const Section& s = sections[i];
        image.put<uint32_t>(at, s.name);
        image.put<uint32_t>(at + 4, s.type);
        image.putWord(at + (wide ? 0x18 : 0x10), s.offset, wide);
        image.putWord(at + (wide ? 0x20 : 0x14), s.size, wide);
        image.put<uint32_t>(at + (wide ? 0x28 : 0x18), s.link);
        image.putWord(at + (wide ? 0x38 : 0x24), s.entrySize, wide);
    }
    const uint64_t size = image.bytes.size();

    const uint8_t identification[] = {0x7F, 'E', 'L', 'F', uint8_t(wide ? 2 : 1), 1, 1};
    std::memcpy(image.bytes.data(), identification, sizeof identification);
    image.put<uint16_t>(0x10, 3); // ET_DYN
    image.put<uint16_t>(0x12, machine);
    image.put<uint32_t>(0x14, 1);
    image.putWord(wide ? 0x20 : 0x1C, headerSize, wide); // program headers
    image.putWord(elfSectionTable.at(wide), table, wide);
    image.put<uint16_t>(wide ? 0x34 : 0x28, uint16_t(headerSize));
    image.put<uint16_t>(wide ? 0x36 : 0x2A, uint16_t(programSize));
    image.put<uint16_t>(wide ? 0x38 : 0x2C, 1);
    image.put<uint16_t>(elfSectionEntrySize.at(wide), uint16_t(sectionSize));
    image.put<uint16_t>(elfSectionCount.at(wide), uint16_t(std::size(sections)));
    image.put<uint16_t>(elfSectionNames.at(wide), 1);
    // One loadable segment: the whole file.
    const uint64_t program = headerSize;
    image.put<uint32_t>(program, 1); // PT_LOAD
    image.putWord(program + (wide ? 8 : 4), 0, wide);
    image.putWord(program + (wide ? 0x20 : 0x10), size, wide);
    image.putWord(program + (wide ? 0x28 : 0x14), size, wide);
    return image.bytes;
}

// PE layout of peLibrary: the headers' places, and the first section's.
constexpr uint64_t peHeader = 0x40;        // "PE\0\0"
constexpr uint64_t peOptional = 0x58;      // the optional header
constexpr uint64_t peSectionData = 0x200;  // the section's bytes, at address 0x1000
constexpr uint64_t peExports = 0x200;      // the export directory
constexpr uint64_t peImports = 0x200 + 52; // the import descriptors

// A DLL for the PE machine number given (0x14C: x86, 0x8664: x86-64).
inline std::vector<uint8_t> peLibrary(uint16_t machine, bool wide) {
    ImageBytes image;
    const uint16_t optionalSize = wide ? 240 : 224;
    const uint64_t directories = peOptional + (wide ? 112 : 96);
    const uint64_t table = peOptional + optionalSize;
    constexpr uint32_t base = 0x1000; // the section's address
    const auto address = [](uint64_t fileOffset) { return uint32_t(base + fileOffset - 0x200); };

    image.bytes.resize(0x400);
    image.put<uint16_t>(0, 0x5A4D); // "MZ"
    image.put<uint32_t>(0x3C, uint32_t(peHeader));
    image.put<uint32_t>(peHeader, 0x00004550);
    image.put<uint16_t>(peHeader + 4, machine);
    image.put<uint16_t>(peHeader + 6, 2);
    image.put<uint16_t>(peHeader + 20, optionalSize);
    image.put<uint16_t>(peHeader + 22, 0x2002); // a DLL, executable
    image.put<uint16_t>(peOptional, wide ? 0x20B : 0x10B);
    image.put<uint32_t>(peOptional + 60, 0x200); // SizeOfHeaders
    image.put<uint32_t>(peOptional + (wide ? 108 : 92), 16);
    image.put<uint32_t>(directories, address(peExports));
    image.put<uint32_t>(directories + 4, 40);
    image.put<uint32_t>(directories + 8, address(peImports));
    image.put<uint32_t>(directories + 12, 40);
    std::memcpy(image.bytes.data() + table, ".rdata", 6);
    image.put<uint32_t>(table + 8, 0x200);                   // VirtualSize
    image.put<uint32_t>(table + 12, base);                   // VirtualAddress
    image.put<uint32_t>(table + 16, 0x200);                  // SizeOfRawData
    image.put<uint32_t>(table + 20, 0x200);                  // PointerToRawData
    std::memcpy(image.bytes.data() + table + 40, ".bss", 4); // a second one, without bytes
    image.put<uint32_t>(table + 40 + 8, 0x100);
    image.put<uint32_t>(table + 40 + 12, base + 0x1000);

    // The section: the export directory, its three tables, the import descriptors, names.
    const uint64_t functions = peExports + 40, nameTable = functions + 4, ordinals = nameTable + 4,
                   strings = peImports + 40;
    const std::string text("Fixture.dll\0MP_GetFactory\0KERNEL32.dll\0", 39);
    std::memcpy(image.bytes.data() + strings, text.data(), text.size());
    image.put<uint32_t>(peExports + 12, address(strings)); // the DLL's own name
    image.put<uint32_t>(peExports + 16, 1);                // ordinal base
    image.put<uint32_t>(peExports + 20, 1);                // functions
    image.put<uint32_t>(peExports + 24, 1);                // names
    image.put<uint32_t>(peExports + 28, address(functions));
    image.put<uint32_t>(peExports + 32, address(nameTable));
    image.put<uint32_t>(peExports + 36, address(ordinals));
    image.put<uint32_t>(functions, base + 0x100);
    image.put<uint32_t>(nameTable, address(strings + 12));      // "MP_GetFactory"
    image.put<uint32_t>(peImports + 12, address(strings + 26)); // "KERNEL32.dll"
    return image.bytes;
}

inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace mptest
