/*
 * Inspects an ELF or PE library as bytes, without loading it: its platform, the names it exports,
 * the libraries it needs and the contents of a named ELF section. Both constructors end in
 * readHeaders, which tells the formats apart and records the platform, the sections and where the
 * name tables or directories lie. The queries work from that record and lean on the checks made
 * while it was built, so a check removed there can leave a query reading outside the file. Offsets
 * from the file are held against its size, and fail turns a problem into an exception that names
 * the file.
 */
#include "library/binary_image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

namespace mphost {
namespace {

constexpr uint16_t elfSharedObject = 3;      // ET_DYN
constexpr uint32_t elfDynsym = 11;           // SHT_DYNSYM
constexpr uint32_t elfDynamic = 6;           // SHT_DYNAMIC
constexpr uint32_t elfNoBits = 8;            // SHT_NOBITS: no bytes in the file
constexpr uint64_t elfNeeded = 1;            // DT_NEEDED
constexpr uint16_t elfManySections = 0xFFFF; // SHN_XINDEX: the real index is in section 0
constexpr uint16_t peDll = 0x2000;           // IMAGE_FILE_DLL
constexpr uint32_t peExportDirectory = 0;
constexpr uint32_t peImportDirectory = 1;
constexpr uint32_t peCertificateDirectory = 4; // its address is a file offset
constexpr uint32_t peDirectoryLimit = 16;      // Windows reads no more, whatever the count says
// Far beyond any module library; a larger file is refused before it is read into memory.
constexpr uint64_t largestFile = uint64_t(1) << 30;

struct KnownPlatform {
    Platform platform;
    const char* name;
};
// The inner braces give elf, machine and wide, and all three must match. A 32-bit ELF for machine
// 62 is therefore not Linux x86-64 but gets the general wording in name().
constexpr KnownPlatform knownPlatforms[] = {
    {{true, 62, true}, "Linux x86-64"},        {{true, 3, false}, "Linux x86"},
    {{true, 183, true}, "Linux AArch64"},      {{true, 40, false}, "Linux ARM"},
    {{true, 243, true}, "Linux RISC-V"},       {{false, 0x14C, false}, "32-bit Windows"},
    {{false, 0x8664, true}, "64-bit Windows"}, {{false, 0xAA64, true}, "Windows on ARM64"},
    {{false, 0x1C4, false}, "Windows on ARM"},
};

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Runs at least once, so that 0 gives 0x0. The lowest digit comes out first, hence each one
    // goes in at the front.
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

} // namespace

std::string Platform::name() const {
    for (const KnownPlatform& known : knownPlatforms)
        if (known.platform == *this) return known.name;
    return std::string(elf ? "Linux" : "Windows") + " for machine " + hex(machine) + ", " +
           (wide ? "64" : "32") + "-bit";
}

// Each machine list holds the ELF number first and the PE number second. Pointer size decides
// wide, so an x86-64 build with 4-byte pointers counts as a 32-bit platform.
Platform hostPlatform() {
    // The machine's numbers: ELF e_machine, PE Machine.
#if defined(__x86_64__) || defined(_M_X64)
    constexpr uint16_t machine[] = {62, 0x8664};
#elif defined(__i386__) || defined(_M_IX86)
    constexpr uint16_t machine[] = {3, 0x14C};
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr uint16_t machine[] = {183, 0xAA64};
#elif defined(__arm__) || defined(_M_ARM)
    constexpr uint16_t machine[] = {40, 0x1C4};
#else
#error "this machine's ELF and PE numbers belong here"
#endif
#ifdef _WIN32
    return {false, machine[1], sizeof(void*) == 8};
#else
    return {true, machine[0], sizeof(void*) == 8};
#endif
}

BinaryImage::BinaryImage(const std::string& path) : name(path) {
    namespace fs = std::filesystem;
    const fs::path file = fs::u8path(path);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Asked before error, which may be set for a missing file too, so that this case keeps its own
    // message.
    if (status.type() == fs::file_type::not_found) fail("no such file");
    if (error) fail("cannot read (" + error.message() + ")");
    // A pipe or device has no dependable size, and the buffer below is sized before reading.
    if (!fs::is_regular_file(status)) fail("not a file");
    const uintmax_t size = fs::file_size(file, error);
    if (error) fail("cannot read (" + error.message() + ")");
    if (size > largestFile)
        fail(std::to_string(size) + " bytes, more than any module library (mphost reads " +
             std::to_string(largestFile >> 20) + " MiB at most)");
    try {
        bytes.resize(size_t(size));
    } catch (const std::bad_alloc&) {
        fail(std::to_string(size) + " bytes, more than this mphost can hold");
    }
    // In one read: a library built for the sanitizers runs to many megabytes.
    std::ifstream in(file, std::ios::binary);
    // A file that has shrunk since its size was taken fails here, as the full count must arrive.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) fail("cannot read");
    readHeaders();
}

BinaryImage::BinaryImage(std::string name, std::vector<uint8_t> bytes)
    : name(std::move(name)), bytes(std::move(bytes)) {
    // In this body the parameters hide the members and have been moved from; readHeaders sees the
    // members.
    readHeaders();
}

// Never returns, so code after a failed check may assume that the condition holds.
void BinaryImage::fail(const std::string& what) const {
    throw std::runtime_error(name + ": " + what);
}

void BinaryImage::requireWithin(uint64_t offset, uint64_t size, const std::string& what) const {
    // Subtracts rather than adding offset and size, whose sum could wrap: 0xfffffffffffffff0 plus
    // 0x20 is 0x10, which would pass. An empty range passes at any offset.
    if (size == 0 || (offset <= bytes.size() && bytes.size() - offset >= size)) return;
    fail(what + " at offset " + hex(offset) + " (" + std::to_string(size) +
         " bytes) runs past the end of the file (" + std::to_string(bytes.size()) + " bytes)");
}

void BinaryImage::requireTable(uint64_t offset, uint64_t count, uint64_t entrySize,
                               const std::string& what) const {
    // Bounding the count by division first keeps the product below from overflowing. A 100-byte
    // file can hold at most 4 entries of 24 bytes. It also limits what callers allocate from a
    // count.
    if (count > bytes.size() / entrySize)
        fail(what + " of " + std::to_string(count) + " entries of " + std::to_string(entrySize) +
             " bytes is larger than the file (" + std::to_string(bytes.size()) + " bytes)");
    requireWithin(offset, count * entrySize, what);
}

template <typename T> T BinaryImage::read(uint64_t offset) const {
    requireWithin(offset, sizeof(T), "a field");
    T value;
    // Copied because a file offset need not be aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof(T)); // both formats are little-endian
    return value;
}

// ELF addresses, offsets and sizes take 8 or 4 bytes by class, so built.wide must be set before
// the first call.
uint64_t BinaryImage::readWord(uint64_t offset) const {
    return built.wide ? read<uint64_t>(offset) : read<uint32_t>(offset);
}

// Every name one walk of a table reads comes out of one budget, the file's size: entries that
// all point to one long run of text would otherwise make far more text than the file holds.
std::string BinaryImage::readName(uint64_t tableOffset, uint64_t tableSize, uint64_t index,
                                  uint64_t& budget) const {
    // The table itself must already be known to lie within the file, since the search below goes
    // straight to the bytes.
    if (index >= tableSize)
        fail("a name at " + hex(index) + " lies outside its table (" + std::to_string(tableSize) +
             " bytes)");
    const uint64_t room = std::min(tableSize - index, budget);
    const auto* start = reinterpret_cast<const char*>(bytes.data() + tableOffset + index);
    const void* end = std::memchr(start, 0, size_t(room));
    // Without a zero in reach, the smaller of the two limits is the one that was hit, and it
    // decides the message.
    if (!end)
        fail(room < tableSize - index
                 ? "its names add up to more than the file's " + std::to_string(bytes.size()) +
                       " bytes"
                 : "the name at offset " + hex(tableOffset + index) + " runs past its table");
    const size_t length = size_t(static_cast<const char*>(end) - start);
    // The terminator counts as well, so even empty names use up the budget and the number of names
    // stays bounded. This cannot go below zero, as the zero was found within the budget.
    budget -= length + 1;
    return std::string(start, length);
}

void BinaryImage::readHeaders() {
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(),
                                         "\x7f"
                                         "ELF",
                                         4) == 0)
        readElfHeaders();
    else if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
        readPeHeaders();
    else
        fail("not a module library: neither an ELF nor a PE file");
}

void BinaryImage::readElfHeaders() {
    built.elf = true;
    requireWithin(0, 16, "the ELF identification");
    // Class 1 is 32-bit and class 2 is 64-bit; the choice sets the header sizes and field offsets
    // used from here on.
    if (bytes[4] != 1 && bytes[4] != 2) fail("unknown ELF class " + std::to_string(bytes[4]));
    if (bytes[5] != 1) fail("a big-endian ELF file: only little-endian ones are read");
    const bool wide = built.wide = bytes[4] == 2;
    requireWithin(0, wide ? 64 : 52, "the ELF header");
    library = read<uint16_t>(0x10) == elfSharedObject;
    built.machine = read<uint16_t>(0x12);

    // The segments a loader maps: each of them in the file.
    const uint64_t programTable = readWord(wide ? 0x20 : 0x1C);
    const uint16_t programEntry = read<uint16_t>(wide ? 0x36 : 0x2A);
    const uint16_t programCount = read<uint16_t>(wide ? 0x38 : 0x2C);
    const uint16_t programSize = wide ? 56 : 32;
    // The loop steps by the size the class prescribes, so another entry size would put its fields
    // in the wrong places. With no entries the size does not matter.
    if (programCount > 0 && programEntry != programSize)
        fail("program header entries of " + std::to_string(programEntry) + " bytes, not " +
             std::to_string(programSize));
    requireTable(programTable, programCount, programSize, "the program header table");
    for (uint64_t i = 0; i < programCount; ++i) {
        const uint64_t at = programTable + i * programSize;
        // Takes the segment's size in the file, not in memory, which may be larger for zeroed
        // data. The offset field moves between classes because the 64-bit layout puts the flags
        // before it.
        requireWithin(readWord(at + (wide ? 8 : 4)), readWord(at + (wide ? 0x20 : 0x10)),
                      "segment " + std::to_string(i));
    }

    const uint64_t sectionTable = readWord(wide ? 0x28 : 0x20);
    // Leaves sections empty; the name queries then return empty lists, and elfSection finds
    // nothing.
    if (sectionTable == 0) return; // no section table
    const uint16_t sectionEntry = read<uint16_t>(wide ? 0x3A : 0x2E);
    const uint16_t sectionSize = wide ? 64 : 40;
    if (sectionEntry != sectionSize)
        fail("section header entries of " + std::to_string(sectionEntry) + " bytes, not " +
             std::to_string(sectionSize));
    uint64_t sectionCount = read<uint16_t>(wide ? 0x3C : 0x30);
    elfNames = read<uint16_t>(wide ? 0x3E : 0x32);
    // Past 0xFF00 sections, the count and the name table's index are kept in section 0.
    if (sectionCount == 0 || elfNames == elfManySections) {
        requireWithin(sectionTable, sectionSize, "the section table");
        // Section 0 lends its size field to the count and its link field to the index. With 70000
        // sections the header says 0 and this field says 70000.
        if (sectionCount == 0) sectionCount = readWord(sectionTable + (wide ? 0x20 : 0x14));
        if (elfNames == elfManySections)
            elfNames = read<uint32_t>(sectionTable + (wide ? 0x28 : 0x18));
    }
    requireTable(sectionTable, sectionCount, sectionSize, "the section table");
    sections.reserve(size_t(sectionCount));
    for (uint64_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = sectionTable + i * sectionSize;
        const std::string what = "section " + std::to_string(i);
        Section s;
        s.nameOffset = read<uint32_t>(at);
        s.type = read<uint32_t>(at + 4);
        s.offset = readWord(at + (wide ? 0x18 : 0x10));
        // Such a section states the memory it needs, not bytes in the file, and its real size
        // could fail the check below.
        s.size = s.type == elfNoBits ? 0 : readWord(at + (wide ? 0x20 : 0x14));
        s.link = read<uint32_t>(at + (wide ? 0x28 : 0x18));
        requireWithin(s.offset, s.size, what);
        // These are the two types elfDynamicStrings walks; it relies on the entry size and link
        // checked here.
        if (s.type == elfDynsym || s.type == elfDynamic) {
            // One of each, as the format has it: several would each make the reader walk
            // the same bytes again.
            for (const Section& earlier : sections)
                if (earlier.type == s.type) fail(what + " repeats an earlier section's type");
            const uint64_t entrySize = readWord(at + (wide ? 0x38 : 0x24));
            const uint64_t expected = s.type == elfDynsym ? (wide ? 24 : 16) : (wide ? 16 : 8);
            if (entrySize != expected)
                fail(what + " has entries of " + std::to_string(entrySize) + " bytes, not " +
                     std::to_string(expected));
            // Compared with the full count rather than with the sections read so far, because the
            // string table may come later in the list.
            if (s.link >= sectionCount)
                fail(what + " names section " + std::to_string(s.link) +
                     " as its strings, which does not exist");
        }
        sections.push_back(s);
    }
    // Index 0 is ELF's mark for no section, and elfNameIs tests for it as well.
    if (elfNames == 0) return; // sections without names
    if (elfNames >= sections.size())
        fail("the section name table, section " + std::to_string(elfNames) + ", does not exist");
    // Needs the finished list, as the name table can follow the sections it names. elfNameIs
    // depends on this when it subtracts nameOffset from the table's size.
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].nameOffset >= sections[elfNames].size)
            fail("the name of section " + std::to_string(i) +
                 " lies outside the section name table");
}

void BinaryImage::readPeHeaders() {
    // The DOS header keeps the PE header's offset at 0x3C. The 24 bytes required there are the
    // signature and the 20-byte COFF header.
    const uint64_t header = read<uint32_t>(0x3C);
    requireWithin(header, 24, "the PE header");
    if (read<uint32_t>(header) != 0x00004550) // "PE\0\0"
        fail("no PE signature at offset " + hex(header));
    built.machine = read<uint16_t>(header + 4);
    const uint16_t sectionCount = read<uint16_t>(header + 6);
    const uint32_t symbolTable = read<uint32_t>(header + 12);
    const uint32_t symbolCount = read<uint32_t>(header + 16);
    const uint16_t optionalSize = read<uint16_t>(header + 20);
    library = (read<uint16_t>(header + 22) & peDll) != 0;

    const uint64_t optional = header + 24;
    requireWithin(optional, optionalSize, "the optional header");
    const uint16_t magic = read<uint16_t>(optional);
    if (magic != 0x10B && magic != 0x20B) fail("an optional header of unknown kind " + hex(magic));
    const bool wide = built.wide = magic == 0x20B; // PE32+
    // The directories follow the fixed fields, which take 112 bytes in the 64-bit form and 96 in
    // the 32-bit one.
    peDirectories = optional + (wide ? 112 : 96);
    // Must come before the directory check, whose unsigned subtraction would wrap if the header
    // ended before its directories.
    if (peDirectories - optional > optionalSize)
        fail("an optional header of " + std::to_string(optionalSize) +
             " bytes, too short for its fields");
    peDirectoryCount = std::min(read<uint32_t>(optional + (wide ? 108 : 92)), peDirectoryLimit);
    // Each directory is an address and a size, 8 bytes. A 64-bit optional header of 240 bytes
    // leaves 128 after its fields, just enough for 16.
    if (8 * peDirectoryCount > optional + optionalSize - peDirectories)
        fail("the data directories run past the optional header");
    requireWithin(0, read<uint32_t>(optional + 60), "the header area"); // SizeOfHeaders

    // The section table starts where the optional header ends by its declared size, not after the
    // last directory used.
    const uint64_t table = optional + optionalSize;
    requireTable(table, sectionCount, 40, "the section table");
    for (uint64_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = table + 40 * i;
        Section s;
        s.virtualAddress = read<uint32_t>(at + 12);
        // The bytes stored in the file, not the size in memory. An address in a section's
        // zero-filled rest therefore has no file offset, and peOffset refuses it.
        s.size = read<uint32_t>(at + 16); // of raw data
        s.offset = read<uint32_t>(at + 20);
        requireWithin(s.offset, s.size, "section " + std::to_string(i));
        // The loader wants them in order of their addresses; peOffset relies on it.
        if (!sections.empty() && s.virtualAddress < sections.back().virtualAddress)
            fail("section " + std::to_string(i) +
                 " lies at a lower address than the one before it");
        sections.push_back(s);
    }
    // The COFF symbols and their strings, which end a DLL that is not stripped.
    if (symbolTable != 0) {
        requireTable(symbolTable, symbolCount, 18, "the COFF symbol table");
        const uint64_t strings = symbolTable + uint64_t(symbolCount) * 18;
        // The string table begins with its own length, which includes those 4 bytes.
        requireWithin(strings, read<uint32_t>(strings), "the COFF string table");
    }
    if (peDirectoryCount > peCertificateDirectory) {
        // Used directly, without peOffset, which would take the value for an address in memory.
        const uint64_t entry = peDirectories + 8 * peCertificateDirectory;
        requireWithin(read<uint32_t>(entry), read<uint32_t>(entry + 4), "the certificate table");
    }
}

uint64_t BinaryImage::peOffset(uint32_t rva) const {
    // Finds the first section above the address, so the candidate is the one before it. With
    // sections at 0x1000 and 0x3000, address 0x1800 falls to the first; if its bytes start at
    // 0x400 in the file, the result is 0xc00. This vouches for a single byte, so callers check the
    // length of what they read there.
    auto after = std::upper_bound(
        sections.begin(), sections.end(), rva,
        [](uint32_t address, const Section& s) { return address < s.virtualAddress; });
    if (after != sections.begin()) {
        const Section& s = *(after - 1);
        if (rva - s.virtualAddress < s.size) return s.offset + (rva - s.virtualAddress);
    }
    fail("address " + hex(rva) + " lies in none of its sections' bytes");
}

// Serves both ELF queries: a symbol table yields the exported names, a dynamic section the needed
// libraries. Either way the strings come from the section that link names.
std::vector<std::string> BinaryImage::elfDynamicStrings(uint32_t sectionType) const {
    std::vector<std::string> names;
    const bool wide = built.wide;
    for (const Section& s : sections) {
        if (s.type != sectionType) continue;
        const Section& strings = sections[s.link];
        const uint64_t entrySize = sectionType == elfDynsym ? (wide ? 24 : 16) : (wide ? 16 : 8);
        uint64_t budget = bytes.size();
        // Division leaves out an incomplete entry at the end.
        for (uint64_t i = 0; i < s.size / entrySize; ++i) {
            const uint64_t at = s.offset + i * entrySize;
            if (sectionType == elfDynsym) {
                const uint32_t name = read<uint32_t>(at);
                // The 64-bit symbol moves info and the section index ahead of the value, so their
                // offsets differ by class.
                const uint8_t info = read<uint8_t>(at + (wide ? 4 : 12));
                const uint16_t sectionIndex = read<uint16_t>(at + (wide ? 6 : 14));
                // The upper four bits hold the binding, 0 being local. An info of 0x12 gives 1,
                // global, and 0x22 gives 2, weak; both are listed.
                const int binding = info >> 4;
                if (sectionIndex != 0 && binding != 0) // defined and not local
                    names.push_back(readName(strings.offset, strings.size, name, budget));
            } else if (readWord(at) == elfNeeded) {
                names.push_back(
                    readName(strings.offset, strings.size, readWord(at + (wide ? 8 : 4)), budget));
            }
        }
    }
    return names;
}

std::vector<std::string> BinaryImage::exportedSymbols() const {
    if (built.elf) return elfDynamicStrings(elfDynsym);

    std::vector<std::string> names;
    if (peDirectoryCount <= peExportDirectory) return names;
    const uint32_t rva = read<uint32_t>(peDirectories + 8 * peExportDirectory);
    // A zero address means the library exports nothing, which is an empty list and not an error.
    if (rva == 0) return names;
    const uint64_t directory = peOffset(rva);
    const uint32_t ordinalBase = read<uint32_t>(directory + 16);
    const uint32_t functionCount = read<uint32_t>(directory + 20);
    const uint32_t nameCount = read<uint32_t>(directory + 24);
    // An empty table may have address 0, which peOffset could refuse, so it is translated only
    // when it has entries.
    const uint64_t functions = functionCount ? peOffset(read<uint32_t>(directory + 28)) : 0;
    const uint64_t nameTable = nameCount ? peOffset(read<uint32_t>(directory + 32)) : 0;
    const uint64_t ordinalTable = nameCount ? peOffset(read<uint32_t>(directory + 36)) : 0;
    // Each table must fit as a whole, since peOffset looked at its first byte only. This also
    // bounds functionCount before named is sized by it.
    requireTable(functions, functionCount, 4, "the export address table");
    requireTable(nameTable, nameCount, 4, "the export name table");
    requireTable(ordinalTable, nameCount, 2, "the export ordinal table");

    uint64_t budget = bytes.size();
    std::vector<bool> named(functionCount);
    for (uint64_t i = 0; i < nameCount; ++i) {
        names.push_back(
            readName(0, bytes.size(), peOffset(read<uint32_t>(nameTable + 4 * i)), budget));
        const uint16_t index = read<uint16_t>(ordinalTable + 2 * i);
        // The ordinal table holds slot numbers without the base added. One beyond the address
        // table marks nothing, yet its name stays listed.
        if (index < functionCount) named[index] = true;
    }
    // Functions exported by number alone are listed by ordinal: slot 2 with base 5 becomes #7. An
    // address of 0 is a gap in the numbering and is left out.
    for (uint64_t i = 0; i < functionCount; ++i)
        if (!named[i] && read<uint32_t>(functions + 4 * i) != 0)
            names.push_back("#" + std::to_string(ordinalBase + i));
    return names;
}

std::vector<std::string> BinaryImage::importedLibraries() const {
    if (built.elf) return elfDynamicStrings(elfDynamic);

    std::vector<std::string> names;
    if (peDirectoryCount <= peImportDirectory) return names;
    const uint32_t rva = read<uint32_t>(peDirectories + 8 * peImportDirectory);
    if (rva == 0) return names;
    // Descriptors of 20 bytes, ended by one of zeros; the name's address is at offset 12.
    uint64_t budget = bytes.size();
    // Only the first descriptor's address is translated; the others follow it in the file.
    for (uint64_t at = peOffset(rva);; at += 20) {
        // Without an end mark, the walk stops here with an error at the file's end at the latest.
        requireWithin(at, 20, "an import descriptor");
        const uint32_t name = read<uint32_t>(at + 12);
        // A zero name address alone is taken as the end; the other 16 bytes are not looked at.
        if (name == 0) break;
        names.push_back(readName(0, bytes.size(), peOffset(name), budget));
    }
    return names;
}

bool BinaryImage::elfNameIs(const Section& section, const std::string& wanted) const {
    if (elfNames == 0) return false;
    const Section& table = sections[elfNames];
    // Compared in place, as far as the name wanted reaches, wherever the table's text ends.
    if (table.size - section.nameOffset <= wanted.size()) return false;
    const uint8_t* text = bytes.data() + table.offset + section.nameOffset;
    // The zero must follow at once, or .text would also match .text.hot.
    return std::memcmp(text, wanted.data(), wanted.size()) == 0 && text[wanted.size()] == 0;
}

// Gives the first match that has a place in the file. No result means a PE file or no such
// section, while an empty string means the section exists without bytes.
std::optional<std::string> BinaryImage::elfSection(const std::string& wanted) const {
    if (!built.elf) return std::nullopt;
    for (const Section& s : sections)
        if (s.type != elfNoBits && elfNameIs(s, wanted))
            // An empty section's offset may lie anywhere: it is held to the file only when
            // the section has bytes.
            return s.size == 0 ? std::string()
                               : std::string(reinterpret_cast<const char*>(bytes.data() + s.offset),
                                             size_t(s.size));
    return std::nullopt;
}

} // namespace mphost
