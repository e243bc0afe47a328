// The module descriptions the libraries carry, read back by the host core: from the ELF
// section of a Linux library's file without loading it, and from the loaded DLL's resource.
// Both must give the description file's bytes exactly.
#include "binary_image.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using mptest::readSourceFile;

const struct {
    const char* library;
    const char* file;
} carried[] = {
    {"MpTestModules", "tests/fixtures/test_modules.xml"},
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

TEST(CarriedDescription, HushgatesFileHoldsExactlyItsDocument) {
    // UTF-8 without a byte-order mark, CRLF after every line, two spaces per level.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
        "<PluginList>\r\n"
        "  <Plugin id=\"KVD Hushgate\" name=\"Hushgate\" category=\"Debug\">\r\n"
        "    <Audio>\r\n"
        "      <Pin id=\"0\" name=\"Input1\" direction=\"in\" datatype=\"float\" "
        "rate=\"audio\" />\r\n"
        "      <Pin id=\"1\" name=\"VoiceActive\" direction=\"in\" datatype=\"float\" "
        "hostConnect=\"Voice/Active\" isPolyphonic=\"true\" />\r\n"
        "      <Pin id=\"2\" name=\"Output\" direction=\"out\" datatype=\"float\" "
        "rate=\"audio\" />\r\n"
        "      <Pin id=\"3\" name=\"legacyMode\" direction=\"in\" datatype=\"bool\" />\r\n"
        "    </Audio>\r\n"
        "  </Plugin>\r\n"
        "</PluginList>\r\n";
    EXPECT_EQ(readSourceFile("modules/hushgate/hushgate.xml"), document);
}

} // namespace
