// A module library read as a file, without loading it: what it exports and what it needs.
// Reads ELF (32- and 64-bit) and PE (PE32 and PE32+) files, whichever platform runs the host.
// The file may be anything a user or an attacker hands over: every offset, size and count it
// holds is checked against the file's real size, and no table makes the reader do more work or
// take more memory than the file's own size allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mphost {

// What a library is built for: the file format and the machine of its code.
struct Platform {
    bool elf = false;     // ELF, else PE
    uint16_t machine = 0; // ELF e_machine or the PE file header's Machine
    bool wide = false;    // 64-bit: ELFCLASS64 or PE32+

    bool operator==(const Platform& other) const {
        return elf == other.elf && machine == other.machine && wide == other.wide;
    }
    bool operator!=(const Platform& other) const { return !(*this == other); }
    // As a person says it: "Linux x86-64", "32-bit Windows".
    std::string name() const;
};

// The platform of the libraries this program loads: its own.
Platform hostPlatform();

class BinaryImage {
public:
    // Reads the whole file and checks its headers and tables; throws std::runtime_error
    // naming the file and what is wrong when it cannot be read, is neither an ELF nor a PE
    // file, or holds a table that does not fit in it.
    explicit BinaryImage(const std::string& path);
    // The same for a file's bytes held in memory; name stands for the file in messages.
    BinaryImage(std::string name, std::vector<uint8_t> bytes);

    Platform platform() const { return built; }
    // Whether the file is a shared library (ELF type ET_DYN, a PE file flagged as a DLL)
    // rather than a program or an object file.
    bool isLibrary() const { return library; }

    // The names of the defined symbols other code can link to: the dynamic symbol table's
    // global and weak definitions, or the PE export table (an entry without a name shows as
    // "#<ordinal>").
    std::vector<std::string> exportedSymbols() const;
    // The libraries it needs to load: DT_NEEDED entries, or the PE import table's DLL names.
    std::vector<std::string> importedLibraries() const;
    // The bytes of the ELF section of that name, as the file holds them; none when the file
    // has no such section with contents, or is a PE file. A Linux module library carries its
    // description in the section ".gmpxml".
    std::optional<std::string> elfSection(const std::string& name) const;

private:
    struct Section {
        uint32_t nameOffset = 0;     // ELF: into the section name table
        uint32_t type = 0;           // ELF section type
        uint64_t offset = 0;         // in the file
        uint64_t size = 0;           // in the file: none for an ELF section without bytes
        uint32_t link = 0;           // ELF: index of the associated string table
        uint64_t virtualAddress = 0; // PE
    };

    void readHeaders();
    void readElfHeaders();
    void readPeHeaders();
    [[noreturn]] void fail(const std::string& what) const;
    template <typename T> T read(uint64_t offset) const;
    uint64_t readWord(uint64_t offset) const; // 4 or 8 bytes, as the ELF class has it
    void requireWithin(uint64_t offset, uint64_t size, const std::string& what) const;
    void requireTable(uint64_t offset, uint64_t count, uint64_t entrySize,
                      const std::string& what) const;
    // The name at index of the string table [tableOffset, tableOffset + tableSize).
    std::string readName(uint64_t tableOffset, uint64_t tableSize, uint64_t index,
                         uint64_t& budget) const;
    bool elfNameIs(const Section& section, const std::string& name) const;
    uint64_t peOffset(uint32_t rva) const; // file offset of a PE relative virtual address
    std::vector<std::string> elfDynamicStrings(uint32_t sectionType) const;

    std::string name; // the file, as messages name it
    std::vector<uint8_t> bytes;
    Platform built;
    bool library = false;
    std::vector<Section> sections;
    uint32_t elfNames = 0;      // index of the section name table, 0 for none
    uint64_t peDirectories = 0; // file offset of the PE data directories
    uint32_t peDirectoryCount = 0;
};

} // namespace mphost
