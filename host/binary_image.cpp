/*
 * Parses an ELF or PE library from a byte copy in memory and answers which symbols it exports and
 * which libraries it needs. The constructor loads the file, tells the format by its first bytes
 * and fills the section list once; the const queries then walk that list and the bytes. Table
 * fields go through one bounds-checked reader, so a read past the end of the file throws instead
 * of touching foreign memory. ELF sections give file offsets directly, while PE tables hold image
 * addresses that must first be translated through the sections.
 */
#include "binary_image.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace mphost {
namespace {

constexpr uint32_t elfDynsym = 11; // SHT_DYNSYM
constexpr uint32_t elfDynamic = 6; // SHT_DYNAMIC
constexpr uint32_t elfNoBits = 8;  // SHT_NOBITS: no bytes in the file
constexpr uint64_t elfNeeded = 1;  // DT_NEEDED
// Indices into the PE data directories, whose entries take 8 bytes each, so the import entry
// starts 8 bytes into the table.
constexpr uint32_t peExportDirectory = 0;
constexpr uint32_t peImportDirectory = 1;

} // namespace

BinaryImage::BinaryImage(const std::string& path) : path(path) {
    // Opened at the end, so that tellg gives the file's size; the position must go back to 0
    // before the read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error(path + ": cannot open");
    // In one read: a library built for the sanitizers runs to many megabytes.
    bytes.resize(size_t(file.tellg()));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        throw std::runtime_error(path + ": cannot read");
    if (bytes.size() >= 16 && std::memcmp(bytes.data(),
                                          "\x7f"
                                          "ELF",
                                          4) == 0) {
        elf = true;
        wide = bytes[4] == 2; // ELFCLASS64
        readElfSections();
    } else if (bytes.size() >= 64 && bytes[0] == 'M' && bytes[1] == 'Z') {
        // The minimum of 64 bytes covers the header pointer at 0x3C, bytes 60 to 63, from which
        // this starts.
        readPeSections();
    } else {
        throw std::runtime_error(path + ": neither an ELF nor a PE file");
    }
}

template <typename T> T BinaryImage::read(uint64_t offset) const {
    // Compares by subtraction because offset + sizeof(T) could wrap for a huge 64-bit offset; the
    // first test keeps the subtraction itself from wrapping. In a 100-byte file, 4 bytes at offset
    // 98 leave 100 - 98 = 2, so it throws.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        throw std::runtime_error(path + ": truncated or malformed");
    T value;
    // A copy rather than a cast, since a field may lie at any alignment. The bytes are not
    // swapped, so the host must be little-endian as well.
    std::memcpy(&value, bytes.data() + offset, sizeof(T)); // both formats are little-endian
    return value;
}

std::string BinaryImage::readString(uint64_t offset) const {
    if (offset >= bytes.size()) throw std::runtime_error(path + ": string outside the file");
    const auto* start = reinterpret_cast<const char*>(bytes.data() + offset);
    // The search for the terminator stops at the end of the file, so a string that runs off it
    // throws below.
    const void* end = std::memchr(start, 0, bytes.size() - offset);
    if (!end) throw std::runtime_error(path + ": unterminated string");
    return std::string(start, static_cast<const char*>(end));
}

void BinaryImage::readElfSections() {
    const uint64_t tableOffset = wide ? read<uint64_t>(0x28) : read<uint32_t>(0x20);
    const uint16_t entrySize = read<uint16_t>(wide ? 0x3A : 0x2E);
    const uint16_t count = read<uint16_t>(wide ? 0x3C : 0x30);
    const uint16_t namesIndex = read<uint16_t>(wide ? 0x3E : 0x32);
    for (uint16_t i = 0; i < count; ++i) {
        // Steps by the entry size the header states: with a table at 1000 and entries of 64 bytes,
        // entry 2 is at 1128.
        const uint64_t at = tableOffset + uint64_t(i) * entrySize;
        Section s;
        s.type = read<uint32_t>(at + 4);
        if (wide) {
            s.offset = read<uint64_t>(at + 0x18);
            s.size = read<uint64_t>(at + 0x20);
            s.link = read<uint32_t>(at + 0x28);
            s.entrySize = read<uint64_t>(at + 0x38);
        } else {
            s.offset = read<uint32_t>(at + 0x10);
            s.size = read<uint32_t>(at + 0x14);
            s.link = read<uint32_t>(at + 0x18);
            s.entrySize = read<uint32_t>(at + 0x24);
        }
        s.nameOffset = read<uint32_t>(at);
        sections.push_back(s);
    }
    // Names are resolved in a second pass because the name table is itself a section and may come
    // after those it names. With an index out of range the names stay empty.
    if (namesIndex < sections.size())
        for (Section& s : sections)
            s.name = readString(sections[namesIndex].offset + s.nameOffset);
}

std::vector<std::string> BinaryImage::elfDynamicStrings(uint32_t sectionType) const {
    std::vector<std::string> names;
    for (const Section& s : sections) {
        // An entry size of 0 would keep the loop below from advancing. The link must lead to a
        // known section, as that is the string table the entries' names are in.
        if (s.type != sectionType || s.entrySize == 0 || s.link >= sections.size()) continue;
        const uint64_t strings = sections[s.link].offset;
        // An incomplete entry at the end is passed over: 50 bytes of 24-byte entries give two.
        for (uint64_t at = s.offset; at + s.entrySize <= s.offset + s.size; at += s.entrySize) {
            if (sectionType == elfDynsym) {
                const uint32_t name = read<uint32_t>(at);
                const uint8_t info = read<uint8_t>(at + (wide ? 4 : 12));
                const uint16_t sectionIndex = read<uint16_t>(at + (wide ? 6 : 14));
                // The binding is the upper half of the byte: 0x12 gives 1, a global symbol.
                const int binding = info >> 4;
                if (sectionIndex != 0 && binding != 0) // defined and not local
                    names.push_back(readString(strings + name));
            } else {
                const uint64_t tag = wide ? read<uint64_t>(at) : read<uint32_t>(at);
                const uint64_t value = wide ? read<uint64_t>(at + 8) : read<uint32_t>(at + 4);
                if (tag == elfNeeded) names.push_back(readString(strings + value));
            }
        }
    }
    return names;
}

void BinaryImage::readPeSections() {
    const uint32_t header = read<uint32_t>(0x3C);
    if (read<uint32_t>(header) != 0x00004550) // "PE\0\0"
        throw std::runtime_error(path + ": no PE signature");
    const uint16_t sectionCount = read<uint16_t>(header + 6);
    const uint16_t optionalSize = read<uint16_t>(header + 20);
    const uint64_t optional = header + 24;
    wide = read<uint16_t>(optional) == 0x20B; // PE32+
    peDirectoryCount = read<uint32_t>(optional + (wide ? 108 : 92));
    peDirectories = optional + (wide ? 112 : 96);
    // The section table follows the optional header, whose length varies, so its stated size is
    // used.
    const uint64_t table = optional + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = table + uint64_t(i) * 40;
        Section s;
        // A name of the full 8 bytes has no terminator in the file; the ninth byte supplies one.
        char name[9] = {};
        for (int k = 0; k < 8; ++k)
            name[k] = char(read<uint8_t>(at + k));
        s.name = name;
        const uint32_t virtualSize = read<uint32_t>(at + 8);
        s.virtualAddress = read<uint32_t>(at + 12);
        const uint32_t rawSize = read<uint32_t>(at + 16);
        s.offset = read<uint32_t>(at + 20);
        // The larger size sets how far peOffset accepts addresses: virtual 0x1234 and raw 0x1400
        // give 0x1400.
        s.size = virtualSize > rawSize ? virtualSize : rawSize;
        sections.push_back(s);
    }
}

// The first section that holds the address decides. With a section at address 0x1000 and file
// offset 0x400, address 0x1010 becomes 0x410.
uint64_t BinaryImage::peOffset(uint32_t rva) const {
    for (const Section& s : sections)
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.size)
            return s.offset + (rva - s.virtualAddress);
    throw std::runtime_error(path + ": address outside every section");
}

std::vector<std::string> BinaryImage::exportedSymbols() const {
    if (elf) return elfDynamicStrings(elfDynsym);

    std::vector<std::string> names;
    if (peDirectoryCount <= peExportDirectory) return names;
    const uint32_t rva = read<uint32_t>(peDirectories + 8 * peExportDirectory);
    if (rva == 0) return names;
    const uint64_t directory = peOffset(rva);
    const uint32_t ordinalBase = read<uint32_t>(directory + 16);
    const uint32_t functionCount = read<uint32_t>(directory + 20);
    const uint32_t nameCount = read<uint32_t>(directory + 24);
    const uint32_t functions = read<uint32_t>(directory + 28);
    const uint32_t nameTable = read<uint32_t>(directory + 32);
    const uint32_t ordinalTable = read<uint32_t>(directory + 36);

    // Marks the functions reached through a name, so that the last loop lists only those exported
    // by ordinal alone.
    std::vector<bool> named(functionCount);
    for (uint32_t i = 0; i < nameCount; ++i) {
        names.push_back(readString(peOffset(read<uint32_t>(peOffset(nameTable) + 4 * i))));
        // The ordinal table holds indices into the function table, without the ordinal base added.
        const uint16_t index = read<uint16_t>(peOffset(ordinalTable) + 2 * i);
        if (index < functionCount) named[index] = true;
    }
    // The base is added only for display: with base 1, the unnamed function at index 4 shows as
    // "#5". An address of 0 marks an unused slot and is skipped.
    for (uint32_t i = 0; i < functionCount; ++i)
        if (!named[i] && read<uint32_t>(peOffset(functions) + 4 * i) != 0)
            names.push_back("#" + std::to_string(ordinalBase + i));
    return names;
}

std::vector<std::string> BinaryImage::importedLibraries() const {
    if (elf) return elfDynamicStrings(elfDynamic);

    std::vector<std::string> names;
    if (peDirectoryCount <= peImportDirectory) return names;
    const uint32_t rva = read<uint32_t>(peDirectories + 8 * peImportDirectory);
    if (rva == 0) return names;
    // Descriptors of 20 bytes, ended by one of zeros; the name's address is at offset 12.
    for (uint64_t at = peOffset(rva);; at += 20) {
        // If the closing descriptor is absent, the walk still ends: at the latest, read throws at
        // the end of the file.
        const uint32_t name = read<uint32_t>(at + 12);
        if (name == 0) break;
        names.push_back(readString(peOffset(name)));
    }
    return names;
}

std::optional<std::string> BinaryImage::elfSection(const std::string& name) const {
    if (!elf) return std::nullopt;
    for (const Section& s : sections) {
        if (s.name != name || s.type == elfNoBits) continue;
        // Checked here because the bytes are taken directly, not through read. The result is built
        // with its length, so zero bytes within the section are kept.
        if (s.offset > bytes.size() || bytes.size() - s.offset < s.size)
            throw std::runtime_error(path + ": section " + name + " outside the file");
        const auto* start = reinterpret_cast<const char*>(bytes.data() + s.offset);
        return std::string(start, size_t(s.size));
    }
    return std::nullopt;
}

} // namespace mphost
