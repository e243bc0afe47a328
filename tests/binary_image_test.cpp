// What the built libraries export and import, read from their files.
#include "binary_image.h"
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

// The module libraries and the test modules' library.
std::vector<std::string> builtLibraries() {
    // Both folders are relative to the working directory. A missing one makes the iterator throw,
    // so the calling test fails instead of checking fewer libraries.
    std::vector<std::string> paths;
    const std::string suffix = mphost::pluginFileName("");
    for (const char* folder : {"plugins", "test-plugins"})
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string path = entry.path().generic_string();
            // The length test comes first because the unsigned subtraction would wrap for a
            // shorter path and compare would throw.
            if (path.size() > suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                paths.push_back(path);
        }
    // Directory order is unspecified; sorting keeps the order of checks stable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(ExportTable, EveryLibraryExportsMpGetFactoryAlone) {
    const auto paths = builtLibraries();
    // With no paths the loop below would pass without checking anything.
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mphost::BinaryImage(path).exportedSymbols(),
                  std::vector<std::string>{"MP_GetFactory"});
    }
}

// Two expected names catch a reader that stops after the first, which the single-export test above
// cannot show.
TEST(ExportTable, TheReaderSeesEveryExport) {
    auto names =
        mphost::BinaryImage("fixtures/" + mphost::pluginFileName("ExportProbe")).exportedSymbols();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"probeOne", "probeTwo"}));
}

#ifdef _WIN32
std::string lower(std::string text) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ImportTable, EveryDllNeedsOnlyWindowsOwnDlls) {
    // Kept in lower case, since lower() folds each import before the lookup: "KERNEL32.dll"
    // matches "kernel32.dll".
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

TEST(BinaryImage, RefusesWhatIsNoLibrary) {
    EXPECT_THROW(mphost::BinaryImage("no/such/file"), std::runtime_error);
    // CTest generates this text file in the build directory, so there the content is refused, not
    // a missing path.
    EXPECT_THROW(mphost::BinaryImage("CTestTestfile.cmake"), std::runtime_error);
}

} // namespace
