// A module library read as a file, without loading it: what it exports and what it needs.
// Reads ELF (32- and 64-bit) and PE (PE32 and PE32+) files, whichever platform runs the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mphost {

class BinaryImage {
public:
    // Reads the whole file; throws std::runtime_error when it cannot be read or is neither
    // an ELF nor a PE file. Malformed tables throw when they are walked.
    explicit BinaryImage(const std::string& path);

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
        std::string name;
        uint32_t nameOffset = 0; // ELF: into the section name table
        uint32_t type = 0;       // ELF section type
        uint64_t offset = 0, size = 0;
        uint32_t link = 0;           // ELF: index of the associated string table
        uint64_t virtualAddress = 0; // PE
        uint64_t entrySize = 0;      // ELF
    };

    template <typename T> T read(uint64_t offset) const;
    std::string readString(uint64_t offset) const;
    void readElfSections();
    void readPeSections();
    uint64_t peOffset(uint32_t rva) const; // file offset of a PE relative virtual address
    std::vector<std::string> elfDynamicStrings(uint32_t sectionType) const;

    std::string path;
    std::vector<uint8_t> bytes;
    bool elf = false;
    bool wide = false; // ELFCLASS64 or PE32+
    std::vector<Section> sections;
    uint64_t peDirectories = 0; // file offset of the PE data directories
    uint32_t peDirectoryCount = 0;
};

} // namespace mphost
