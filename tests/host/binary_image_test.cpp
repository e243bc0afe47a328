// What the built libraries export and import, read from their files.
#include "library/binary_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;

// The module libraries and the test modules' library.
std::vector<std::string> builtLibraries() {
    std::vector<std::string> paths;
    // An empty name leaves only what pluginFileName puts round one, so the same test finds .so
    // files on one platform and .dll files on the other.
    const std::string suffix = mphost::pluginFileName("");
    for (const char* folder : {"plugins", "test-plugins"})
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string path = entry.path().generic_string();
            if (path.size() > suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                paths.push_back(path);
        }
    // A directory iterator gives its entries in no fixed order; sorting keeps the order of the
    // checks the same from run to run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(ExportTable, EveryLibraryExportsMpGetFactoryAlone) {
    const auto paths = builtLibraries();
    // With no libraries found, the loop below would pass without checking anything.
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mphost::BinaryImage(path).exportedSymbols(),
                  std::vector<std::string>{"MP_GetFactory"});
    }
}

// The counterpart of the test above: a reader that missed exports could pass there, so here a
// library known to export two names must show both. They are sorted because their order in the
// table is not part of the check.
TEST(ExportTable, TheReaderSeesEveryExport) {
    auto names =
        mphost::BinaryImage("fixtures/" + mphost::pluginFileName("ExportProbe")).exportedSymbols();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"probeOne", "probeTwo"}));
}

#ifdef _WIN32
std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Windows ignores case in DLL names and linkers write them either way, so each is lowered before
// the lookup; entries added to the set must be in lower case.
TEST(ImportTable, EveryDllNeedsOnlyWindowsOwnDlls) {
    const std::set<std::string> system{"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"};
    for (const std::string& path : builtLibraries()) {
        SCOPED_TRACE(path);
        const auto imports = mphost::BinaryImage(path).importedLibraries();
        EXPECT_FALSE(imports.empty());
        for (const std::string& name : imports)
            EXPECT_TRUE(system.count(lower(name))) << name;
    }
}
#endif

// Three ways of being no library: a path that does not exist, a text file and a folder. The paths
// are relative, so the tests must run in the build folder that holds them.
TEST(BinaryImage, RefusesWhatIsNoLibrary) {
    EXPECT_THROW(mphost::BinaryImage("no/such/file"), std::runtime_error);
    EXPECT_THROW(mphost::BinaryImage("CTestTestfile.cmake"), std::runtime_error);
    EXPECT_THROW(mphost::BinaryImage("plugins"), std::runtime_error);
}

// A file far larger than any library is refused before it is read into memory.
TEST(BinaryImage, RefusesAHugeFileUnread) {
    fs::create_directories("binary_image_test_files");
    const std::string path = "binary_image_test_files/Huge.so";
    // The literal is split because a hex escape takes every hex digit after it, and the E of ELF
    // would be read as part of the number. The temporary stream is closed at the end of the
    // statement, so the four bytes are in the file before it is resized.
    std::ofstream(path, std::ios::binary) << "\x7f"
                                             "ELF";
    fs::resize_file(path, (uint64_t(1) << 30) + 1); // sparse: no blocks on the disk
    const mptest::AllocationCounter counter;
    EXPECT_THROW(mphost::BinaryImage image(path), std::runtime_error);
    // 64 KiB leaves room for the path and the error's text, but not for the contents of a file of
    // more than 1 GiB.
    EXPECT_LT(counter.bytes(), 65536u);
    fs::remove(path);
}

using Bytes = std::vector<uint8_t>;

// The images made in the test, for both formats whichever platform runs it.
struct Fixture {
    const char* name;
    Bytes bytes;
    const char* platform; // as mphost names it
};

// The first argument is the machine number the header carries, the second whether the image is
// 64-bit. The platform names must match what mphost reports, since the tests compare them as text.
std::vector<Fixture> fixtures() {
    return {{"Linux-x86-64.so", mptest::elfLibrary(62, true), "Linux x86-64"},
            {"Linux-x86.so", mptest::elfLibrary(3, false), "Linux x86"},
            {"Linux-AArch64.so", mptest::elfLibrary(183, true), "Linux AArch64"},
            {"Windows-x86.dll", mptest::peLibrary(0x14C, false), "32-bit Windows"},
            {"Windows-x86-64.dll", mptest::peLibrary(0x8664, true), "64-bit Windows"}};
}

TEST(BinaryImage, ReadsBothFormatsWhereverItRuns) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const mphost::BinaryImage image(f.name, f.bytes);
        EXPECT_EQ(image.platform().name(), f.platform);
        EXPECT_TRUE(image.isLibrary());
        EXPECT_EQ(image.exportedSymbols(), std::vector<std::string>{"MP_GetFactory"});
        const bool elf = image.platform().elf;
        EXPECT_EQ(image.importedLibraries(),
                  std::vector<std::string>{elf ? "libc.so.6" : "KERNEL32.dll"});
        // A PE image has no ELF sections, so the answer there is an empty optional, not an error.
        EXPECT_EQ(image.elfSection(".gmpxml"),
                  elf ? std::optional<std::string>("<PluginList/>") : std::nullopt);
    }
}

// What reading an image came to: its error, if any, and what it cost.
struct Reading {
    std::string error;
    uint64_t allocated = 0;
    double seconds = 0;
};

// Reads everything the host reads of an image.
Reading readAll(const std::string& name, Bytes bytes) {
    Reading reading;
    const auto start = std::chrono::steady_clock::now();
    const mptest::AllocationCounter counter;
    try {
        const mphost::BinaryImage image(name, std::move(bytes));
        // The results are dropped; the calls are made because damage to a table may show only when
        // that table is read. Only std::runtime_error is caught, so an exception of another type
        // escapes and fails the test.
        image.exportedSymbols();
        image.importedLibraries();
        image.elfSection(".gmpxml");
    } catch (const std::runtime_error& e) {
        reading.error = e.what();
    }
    reading.allocated = counter.bytes();
    reading.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reading;
}

// A damaged image is refused with an error naming it, in little time and memory.
void expectRefused(const std::string& name, const Bytes& bytes) {
    const Reading reading = readAll(name, bytes);
    // rfind with position 0 matches only at the start, so this asks whether the error begins with
    // the image's name. An empty error, meaning that the damaged image was read, fails here too.
    EXPECT_EQ(reading.error.rfind(name + ": ", 0), 0u)
        << name << ": " << (reading.error.empty() ? "read without an error" : reading.error);
    // The allowance grows with the image and not with the counts written in it, so a forged count
    // of entries cannot lead to a large allocation unnoticed.
    EXPECT_LT(reading.allocated, bytes.size() + 65536) << name;
    EXPECT_LT(reading.seconds, 2.0) << name;
}

// The images to damage: the fixtures and a built library.
std::vector<Fixture> images() {
    std::vector<Fixture> all = fixtures();
    // The empty platform name marks this image as no fixture; EveryBrokenTableIsRefused then
    // leaves out the damage that relies on the fixtures' layout.
    all.push_back({"built", mptest::fileBytes(pluginPath("Hushgate")), ""});
    return all;
}

TEST(DamagedImages, EveryTruncationIsRefused) {
    for (const Fixture& f : images()) {
        const size_t size = f.bytes.size();
        std::vector<size_t> lengths;
        // Every length within the headers and the first tables, then lengths spread to the end.
        for (size_t length = 0; length < std::min<size_t>(size, 1100); ++length)
            lengths.push_back(length);
        // Runs down from one byte short of the whole in 64 even steps. For 6401 bytes, k = 1 gives
        // 6400, k = 2 gives 6300 and k = 64 gives 100. The full size is never among the lengths,
        // as the whole image would be read without an error.
        for (size_t k = 1; k <= 64; ++k)
            lengths.push_back(size - 1 - (size - 1) * (k - 1) / 64);
        for (size_t length : lengths)
            expectRefused(std::string(f.name) + " cut to " + std::to_string(length),
                          Bytes(f.bytes.begin(), f.bytes.begin() + std::ptrdiff_t(length)));
    }
}

// Copies the bytes because an offset in an image need not be aligned for T. There is no range
// check: the caller must make sure that sizeof(T) bytes follow the offset, which holds while the
// image is still undamaged.
template <typename T> T field(const Bytes& bytes, uint64_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// One way of damaging an image of one format: wide tells a 64-bit image.
struct Damage {
    const char* name;
    std::function<void(mptest::ImageBytes&, bool wide)> apply;
};

bool isElf(const Bytes& bytes) {
    return bytes[0] == 0x7F;
}
// In ELF, byte 4 is the class, and 2 means 64-bit. In PE, the word at 0x3C leads to the header,
// and 24 bytes on, after the 4-byte signature and the 20-byte COFF header, the optional header
// opens with 0x20B if the image is 64-bit.
bool isWide(const Bytes& bytes) {
    return isElf(bytes) ? bytes[4] == 2
                        : field<uint16_t>(bytes, field<uint32_t>(bytes, 0x3C) + 24) == 0x20B;
}

// The offset of a section's header, at 64 bytes an entry in a 64-bit image and 40 in a 32-bit one;
// section 3 of a wide image is 192 bytes into the table. The sizes are fixed here, so call it
// before the table's offset in the header is damaged.
uint64_t elfSectionEntry(const Bytes& b, bool wide, uint64_t index) {
    const uint64_t table = wide ? field<uint64_t>(b, mptest::elfSectionTable.wide)
                                : field<uint32_t>(b, mptest::elfSectionTable.narrow);
    return table + index * (wide ? 64 : 40);
}

uint64_t elfProgramTable(const Bytes& b, bool wide) {
    return wide ? field<uint64_t>(b, 0x20) : field<uint32_t>(b, 0x1C);
}

// Damage to the ELF header and tables; the ones naming sections 2 and 3 (.dynstr, .dynsym)
// or the data directories apply to the fixtures alone.
const std::vector<Damage> elfDamage = {
    {"section table past the end",
     [](mptest::ImageBytes& b, bool w) {
         // The table starts inside the file, ten bytes before its end, so checking the start alone
         // would not catch it.
         b.putWord(mptest::elfSectionTable.at(w), b.bytes.size() - 10, w);
     }},
    {"section table at an offset that overflows",
     [](mptest::ImageBytes& b, bool w) {
         // Adding the table's length to this offset wraps round to a small number, which a
         // comparison of the sum with the file's size would accept.
         b.putWord(mptest::elfSectionTable.at(w), ~uint64_t(0) - 8, w);
     }},
    {"65535 section entries of 0 bytes",
     [](mptest::ImageBytes& b, bool w) {
         // Entries of no size make a table of no size, which fits in any file; the entry size has
         // to be checked by itself.
         b.put<uint16_t>(mptest::elfSectionEntrySize.at(w), 0);
         b.put<uint16_t>(mptest::elfSectionCount.at(w), 0xFFFF);
     }},
    {"65535 sections",
     [](mptest::ImageBytes& b, bool w) { b.put<uint16_t>(mptest::elfSectionCount.at(w), 0xFFFF); }},
    {"section entries of 65535 bytes",
     [](mptest::ImageBytes& b, bool w) {
         b.put<uint16_t>(mptest::elfSectionEntrySize.at(w), 0xFFFF);
     }},
    {"name table beyond the sections",
     [](mptest::ImageBytes& b, bool w) { b.put<uint16_t>(mptest::elfSectionNames.at(w), 0xFF00); }},
    {"program header table past the end",
     [](mptest::ImageBytes& b, bool w) { b.putWord(w ? 0x20 : 0x1C, b.bytes.size() - 8, w); }},
    {"program header entries of 0 bytes",
     [](mptest::ImageBytes& b, bool w) { b.put<uint16_t>(w ? 0x36 : 0x2A, 0); }},
    {"a segment past the end",
     [](mptest::ImageBytes& b, bool w) {
         // The first segment's size in the file becomes one byte more than the whole file.
         b.putWord(elfProgramTable(b.bytes, w) + (w ? 0x20 : 0x10), b.bytes.size() + 1, w);
     }},
    {"a segment at an offset that overflows",
     [](mptest::ImageBytes& b, bool w) {
         b.putWord(elfProgramTable(b.bytes, w) + (w ? 8 : 4), ~uint64_t(0), w);
     }},
    {"a section past the end",
     [](mptest::ImageBytes& b, bool w) {
         // Section 1 now starts where the file ends, so none of its bytes exist.
         b.putWord(elfSectionEntry(b.bytes, w, 1) + (w ? 0x18 : 0x10), b.bytes.size(), w);
     }},
    {"a section name outside the name table",
     [](mptest::ImageBytes& b, bool w) {
         b.put<uint32_t>(elfSectionEntry(b.bytes, w, 1), 0xFFFFFFF0);
     }},
    {"unknown ELF class", [](mptest::ImageBytes& b, bool) { b.bytes[4] = 3; }},
    {"big-endian", [](mptest::ImageBytes& b, bool) { b.bytes[5] = 2; }},
};
const std::vector<Damage> elfFixtureDamage = {
    {"symbol entries of 0 bytes",
     [](mptest::ImageBytes& b, bool w) {
         // A reader that divides the table's size by the entry size, or steps by it, would divide
         // by zero or never advance.
         b.putWord(elfSectionEntry(b.bytes, w, 3) + (w ? 0x38 : 0x24), 0, w);
     }},
    {"symbols naming a string table that does not exist",
     [](mptest::ImageBytes& b, bool w) {
         // This field of the symbol table's header holds the index of the section with its
         // strings; the fixture has no section 99.
         b.put<uint32_t>(elfSectionEntry(b.bytes, w, 3) + (w ? 0x28 : 0x18), 99);
     }},
    {"a symbol name outside the string table",
     [](mptest::ImageBytes& b, bool w) {
         // Follows section 3 to the symbols themselves and damages the second one, an entry being
         // 24 or 16 bytes long. The first is the null symbol that every ELF symbol table opens
         // with.
         const uint64_t symbols =
             w ? field<uint64_t>(b.bytes, elfSectionEntry(b.bytes, w, 3) + 0x18)
               : field<uint32_t>(b.bytes, elfSectionEntry(b.bytes, w, 3) + 0x10);
         b.put<uint32_t>(symbols + (w ? 24 : 16), 0xFFFFFF00);
     }},
    {"an unterminated symbol name",
     [](mptest::ImageBytes& b, bool w) {
         // The string table cut before the NUL that ends "MP_GetFactory".
         b.putWord(elfSectionEntry(b.bytes, w, 2) + (w ? 0x20 : 0x14), 5, w);
     }},
    {"a second symbol table",
     [](mptest::ImageBytes& b, bool w) {
         // Gives section 5 the type 11, that of a dynamic symbol table, which section 3 already
         // has.
         b.put<uint32_t>(elfSectionEntry(b.bytes, w, 5) + 4, 11);
     }},
};

// The data directories follow the fixed part of the optional header, 112 bytes long in a 64-bit
// image and 96 in a 32-bit one. It starts from the fixtures' constant, so it does not hold for a
// built library.
constexpr uint64_t peDirectories(bool wide) {
    return mptest::peOptional + (wide ? 112 : 96);
}

// Where the PE header is, as the image says.
uint64_t peHeaderOf(const Bytes& b) {
    return field<uint32_t>(b, 0x3C);
}

const std::vector<Damage> peDamage = {
    {"PE header past the end",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(0x3C, uint32_t(b.bytes.size())); }},
    {"PE header at an offset that overflows",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(0x3C, 0xFFFFFFFC); }},
    {"no PE signature",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(peHeaderOf(b.bytes), 0x4551); }},
    {"65535 sections",
     [](mptest::ImageBytes& b, bool) { b.put<uint16_t>(peHeaderOf(b.bytes) + 6, 0xFFFF); }},
    {"optional header of 65535 bytes",
     [](mptest::ImageBytes& b, bool) { b.put<uint16_t>(peHeaderOf(b.bytes) + 20, 0xFFFF); }},
    {"optional header too short for its directories",
     [](mptest::ImageBytes& b, bool w) {
         // Leaves room for a single directory of 8 bytes, the exports' (112 + 8 or 96 + 8), so
         // that the imports' directory falls outside the header.
         b.put<uint16_t>(peHeaderOf(b.bytes) + 20, w ? 120 : 104);
     }},
    {"optional header of an unknown kind",
     [](mptest::ImageBytes& b, bool) { b.put<uint16_t>(peHeaderOf(b.bytes) + 24, 0x107); }},
    {"headers larger than the file",
     [](mptest::ImageBytes& b, bool) {
         b.put<uint32_t>(peHeaderOf(b.bytes) + 24 + 60, 0xFFFFFFF0);
     }},
    {"a section's bytes past the end",
     [](mptest::ImageBytes& b, bool) {
         // The section table follows the optional header, whose length is read from the image
         // because it differs between 32 and 64 bits and in built libraries.
         const uint64_t table =
             peHeaderOf(b.bytes) + 24 + field<uint16_t>(b.bytes, peHeaderOf(b.bytes) + 20);
         b.put<uint32_t>(table + 20, uint32_t(b.bytes.size()));
     }},
    {"sections out of the order of their addresses",
     [](mptest::ImageBytes& b, bool) {
         const uint64_t table =
             peHeaderOf(b.bytes) + 24 + field<uint16_t>(b.bytes, peHeaderOf(b.bytes) + 20);
         // A section header is 40 bytes with its address at 12, so this puts the second section at
         // address 0, below the first.
         b.put<uint32_t>(table + 40 + 12, 0);
     }},
    {"COFF symbols past the end",
     [](mptest::ImageBytes& b, bool) {
         // The symbol table starts four bytes before the end of the file, and its thousand entries
         // cannot fit there.
         b.put<uint32_t>(peHeaderOf(b.bytes) + 12, uint32_t(b.bytes.size() - 4));
         b.put<uint32_t>(peHeaderOf(b.bytes) + 16, 1000);
     }},
};
const std::vector<Damage> peFixtureDamage = {
    {"export directory outside every section",
     [](mptest::ImageBytes& b, bool w) { b.put<uint32_t>(peDirectories(w), 0x9000); }},
    {"4294967295 exported functions",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(mptest::peExports + 20, 0xFFFFFFFF); }},
    {"a billion exported names",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(mptest::peExports + 24, 0x40000000); }},
    {"an export name outside every section",
     [](mptest::ImageBytes& b, bool) { b.put<uint32_t>(mptest::peExports + 44, 0x9000); }},
    {"import descriptors running past the end",
     [](mptest::ImageBytes& b, bool w) {
         // The second directory, that of the imports, is moved to 8 bytes short of 0x1200, while
         // one import descriptor takes 20 bytes.
         b.put<uint32_t>(peDirectories(w) + 8, 0x1000 + 0x200 - 8);
     }},
    {"an unterminated import name",
     [](mptest::ImageBytes& b, bool) {
         // Everything from inside the import name to the end of the file becomes x, so no NUL is
         // left to end the name.
         std::fill(b.bytes.begin() + std::ptrdiff_t(mptest::peImports + 40 + 26), b.bytes.end(),
                   'x');
     }},
};

TEST(DamagedImages, EveryBrokenTableIsRefused) {
    for (const Fixture& f : images()) {
        const bool elf = isElf(f.bytes), wide = isWide(f.bytes), fixture = *f.platform != 0;
        std::vector<const Damage*> damages;
        for (const Damage& d : elf ? elfDamage : peDamage)
            damages.push_back(&d);
        if (fixture)
            for (const Damage& d : elf ? elfFixtureDamage : peFixtureDamage)
                damages.push_back(&d);
        ASSERT_GT(damages.size(), 5u);
        for (const Damage* d : damages) {
            // Each damage gets a fresh copy, so that one error cannot hide another and the offsets
            // are read from sound tables.
            mptest::ImageBytes damaged{f.bytes};
            d->apply(damaged, wide);
            expectRefused(std::string(f.name) + ", " + d->name, damaged.bytes);
        }
    }
}

// An ELF image of 65535 sections, each named by one 300 KB run of text: sound, but read as
// names would make 20 GB of them.
Bytes sectionsNamedByOneRun() {
    mptest::ImageBytes image;
    image.bytes = mptest::elfLibrary(62, true);
    // The leading NUL keeps offset 0 as the empty name and puts the run at offset 1; with the
    // closing NUL the table is 300,002 bytes, the size given below.
    const uint64_t run = image.append('\0' + std::string(300000, 'x') + '\0');
    const uint64_t table = image.append(std::string(0xFFFF * 64, '\0'));
    for (uint64_t i = 1; i < 0xFFFF; ++i) {
        image.put<uint32_t>(table + i * 64, 1);     // the run
        image.put<uint32_t>(table + i * 64 + 4, 1); // with contents
    }
    image.put<uint32_t>(table + 64 + 4, 3); // section 1, the name table: the run
    image.put<uint64_t>(table + 64 + 0x18, run);
    image.put<uint64_t>(table + 64 + 0x20, 300002);
    // The header is turned to the new table and count, but the field telling which section holds
    // the names is left as the fixture has it, so the run has to be section 1.
    image.put<uint64_t>(mptest::elfSectionTable.wide, table);
    image.put<uint16_t>(mptest::elfSectionCount.wide, 0xFFFF);
    return image.bytes;
}

// The fixture whose 20,000 exported symbols all carry one 300 KB name.
Bytes symbolsNamedByOneRun() {
    mptest::ImageBytes image;
    image.bytes = mptest::elfLibrary(62, true);
    const uint64_t strings = image.append('\0' + std::string(300000, 'x') + '\0');
    const uint64_t symbols = image.append(std::string(20000 * 24, '\0'));
    for (uint64_t i = 1; i < 20000; ++i) {
        // The name at offset 1, a global function (0x12), defined in section 1: a symbol with
        // section 0 would be undefined and so an import. Entry 0 stays all zeros as the null
        // symbol.
        image.put<uint32_t>(symbols + i * 24, 1);
        image.put<uint8_t>(symbols + i * 24 + 4, 0x12);
        image.put<uint16_t>(symbols + i * 24 + 6, 1);
    }
    // A reference, not a copy, so elfSectionEntry reads the image as it stands while the headers
    // of section 2, the strings, and section 3, the symbols, are turned to the new tables.
    const Bytes& b = image.bytes;
    image.put<uint64_t>(elfSectionEntry(b, true, 2) + 0x18, strings);
    image.put<uint64_t>(elfSectionEntry(b, true, 2) + 0x20, 300002);
    image.put<uint64_t>(elfSectionEntry(b, true, 3) + 0x18, symbols);
    image.put<uint64_t>(elfSectionEntry(b, true, 3) + 0x20, 20000 * 24);
    return image.bytes;
}

TEST(DamagedImages, NamesShareOneRunWithoutMultiplyingIt) {
    const Bytes sections = sectionsNamedByOneRun();
    const Reading reading = readAll("sections", sections);
    EXPECT_EQ(reading.error, "");
    // The image is about 4.5 MB, so twice its size leaves no room for even a small part of the
    // names copied out one by one.
    EXPECT_LT(reading.allocated, 2 * sections.size());
    EXPECT_LT(reading.seconds, 2.0);

    // Exported names have to be handed back as strings, 300 KB for each of nearly 20,000 symbols
    // or about 6 GB, so this image is refused where the sections were read.
    expectRefused("symbols", symbolsNamedByOneRun());
    EXPECT_NE(readAll("symbols", symbolsNamedByOneRun()).error.find("names add up to more"),
              std::string::npos);
}

// The fixtures as files, in a folder of this test's own.
std::string writeFixture(const std::string& name, const Bytes& bytes) {
    fs::create_directories("binary_image_test_files");
    const std::string path = "binary_image_test_files/" + name;
    mptest::writeBytes(path, bytes);
    return path;
}

TEST(LibraryFile, NamesThePlatformOfAFileForAnother) {
    const std::string here = mphost::hostPlatform().name();
    int accepted = 0;
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const std::string path = writeFixture(f.name, f.bytes);
        // The one fixture that matches the host must be accepted, with its path made absolute; the
        // others go on to the check of the error.
        if (f.platform == here) {
            EXPECT_TRUE(fs::path(mphost::checkLibraryFile(path)).is_absolute());
            ++accepted;
            continue;
        }
        try {
            mphost::checkLibraryFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const bool elf = mphost::BinaryImage(path).platform().elf;
            // The same format for another machine asks for another build of mphost, a different
            // format for the mphost of the other system. On Linux x86-64, the AArch64 fixture
            // gives "use an mphost built for Linux AArch64" and both DLLs give "use mphost.exe".
            const std::string hint = elf == mphost::hostPlatform().elf
                                         ? "use an mphost built for " + std::string(f.platform)
                                     : elf ? "use the Linux mphost"
                                           : "use mphost.exe";
            EXPECT_EQ(e.what(), path + ": a " + f.platform + " library; this mphost (" + here +
                                    ") loads " + here + " libraries; " + hint);
        }
    }
    // Without this, a host that matched no fixture would leave the accepting path untested.
    EXPECT_EQ(accepted, 1) << "one fixture is for this platform: " << here;
}

TEST(LibraryFile, RefusesAProgram) {
    const mphost::Platform here = mphost::hostPlatform();
    // Made for the host's own machine and width, so that the platform matches and being a program
    // is the only ground for refusal.
    mptest::ImageBytes program{here.elf ? mptest::elfLibrary(here.machine, here.wide)
                                        : mptest::peLibrary(here.machine, here.wide)};
    if (here.elf)
        program.put<uint16_t>(0x10, 2); // ET_EXEC
    else
        program.put<uint16_t>(mptest::peHeader + 22, 0x0002); // no longer a DLL
    const std::string path = writeFixture("Program", program.bytes);
    try {
        mphost::checkLibraryFile(path);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(": a program"), std::string::npos) << e.what();
    }
}

// Changes the working directory for the length of a scope.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& folder) { fs::current_path(folder); }
    ~WorkingDirectory() { fs::current_path(before); }

private:
    // Initialised before the constructor's body runs, so it holds the folder that was current
    // before the change; the destructor returns to it.
    const fs::path before = fs::current_path();
};

TEST(LibraryFile, LoadsByItsAbsolutePath) {
    {
        // A loader searches its library path for a bare name.
        const WorkingDirectory inside("plugins");
        const mphost::PluginLibrary bare(mphost::pluginFileName("Hushgate"));
        EXPECT_TRUE(bare.description());
    }
    // Found again where it was loaded from, once the working directory has changed.
    const mphost::PluginLibrary relative(pluginPath("Hushgate"));
    // Declared after the library, so it is destroyed first and the working directory is back
    // before the library goes.
    const WorkingDirectory elsewhere("fixtures");
    EXPECT_TRUE(relative.description());
    // From inside fixtures, "../" leads to the same file by another spelling, which must still be
    // recognised as the library loaded above.
    EXPECT_TRUE(mphost::PluginLibrary::isLoaded("../" + pluginPath("Hushgate")));
}

#ifndef _WIN32
TEST(LibraryFile, ResolvesTheFolderAndKeepsTheName) {
    // "link/.." is where the link leads, then up; the library keeps the name it was given,
    // which the file of its description follows.
    fs::create_directories("binary_image_test_files/deep/er");
    // Links left by an earlier run are removed first, because creating a symlink fails where one
    // already exists.
    fs::remove("binary_image_test_files/link");
    // A relative target is followed from the folder of the link, not from the working directory,
    // so this leads to binary_image_test_files/deep/er. The link to the library below is given an
    // absolute target for the same reason.
    fs::create_directory_symlink("deep/er", "binary_image_test_files/link");
    fs::remove("binary_image_test_files/deep/Named.so");
    fs::create_symlink(fs::absolute(pluginPath("Hushgate")),
                       "binary_image_test_files/deep/Named.so");
    // Taken as text, "link/.." would cancel out and give binary_image_test_files/Named.so, which
    // the test does not create. Through the link it is deep/er and up, hence deep/Named.so.
    const std::string resolved =
        mphost::absoluteLibraryPath("binary_image_test_files/link/../Named.so");
    // Named.so is itself a link to Hushgate, and the expected path shows that this last link is
    // not followed.
    EXPECT_EQ(resolved, fs::absolute("binary_image_test_files/deep/Named.so").string());
    EXPECT_TRUE(mphost::PluginLibrary(resolved).description());
}
#endif

} // namespace
