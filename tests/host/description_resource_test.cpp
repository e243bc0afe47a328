// The module descriptions the libraries carry, read back by the host core: from the ELF
// section of a Linux library's file without loading it, and from the loaded DLL's resource.
// Both must give the description file's bytes exactly.
#include "library/binary_image.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using mptest::readSourceFile;

const struct {
    const char* library;
    const char* file;
} carried[] = {
    {"MpTestModules", "tests/support/test_modules/test_modules.xml"},
    {"Hushgate", "modules/hushgate/hushgate.xml"},
};

#ifndef _WIN32
TEST(CarriedDescription, ReadFromTheElfSectionWithoutLoading) {
    for (const auto& c : carried) {
        SCOPED_TRACE(c.library);
        const std::string path = pluginPath(c.library);
        ASSERT_FALSE(mphost::PluginLibrary::isLoaded(path));
        const auto description = mphost::BinaryImage(path).elfSection(".gmpxml");
        ASSERT_TRUE(description);
        EXPECT_EQ(*description, readSourceFile(c.file));
        EXPECT_FALSE(mphost::PluginLibrary::isLoaded(path));
    }
    EXPECT_FALSE(mphost::BinaryImage("fixtures/" + mphost::pluginFileName("ExportProbe"))
                     .elfSection(".gmpxml"));
}
#endif

TEST(CarriedDescription, TheLoadedLibraryGivesTheFilesBytes) {
    for (const auto& c : carried) {
        SCOPED_TRACE(c.library);
        const auto description = mphost::PluginLibrary(pluginPath(c.library)).description();
        ASSERT_TRUE(description);
        EXPECT_EQ(*description, readSourceFile(c.file));
    }
}

#ifdef _WIN32
// A description stored in another language than this project's 0x1409, as a resource
// compiler's default may leave it, is found all the same: 0x1409 first, then neutral.
TEST(CarriedDescription, FoundInAnyLanguage) {
    const struct {
        const char* library;
        const char* expected;
    } cases[] = {
        {"DescriptionUs", "language 0x09 0x01"},
        {"DescriptionNeutral", "language 0x00 0x00"},
        {"DescriptionUsNeutral", "language 0x00 0x00"},
        {"DescriptionEveryLanguage", "language 0x09 0x05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const auto description =
            mphost::PluginLibrary("fixtures/" + mphost::pluginFileName(c.library)).description();
        ASSERT_TRUE(description);
        EXPECT_EQ(*description, c.expected);
    }
}
#endif

// Hushgate's description as the host reads it from the library: the file's bytes, a UTF-8
// document without a byte-order mark that opens with its XML declaration and ends every line,
// the last included, with CRLF.
TEST(CarriedDescription, HushgatesDocumentIsTheFileWithCrlfLinesAndADeclaration) {
    const auto description = mphost::PluginLibrary(pluginPath("Hushgate")).description();
    ASSERT_TRUE(description);
    const std::string& text = *description;
    EXPECT_EQ(text, readSourceFile("modules/hushgate/hushgate.xml"));
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare LF at byte " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "a bare CR at byte " << i;
        }
    }
}

} // namespace
