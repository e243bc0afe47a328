// Tallystep's module description (descriptions/Tallystep.xml) held against the built module.
#include "gui_test_support.h"
#include "module_description.h"
#include "tallystep_pins.h"
#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace {

using namespace gmpi;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error here, so it is left to the checks on the parsed document.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(TallystepDescription, DeclaresThePinsOfTheModule) {
    const auto document = mphost::parseDescription(
        readFile(std::filesystem::path(MP_SOURCE_DIR) / "descriptions" / "Tallystep.xml"));
    ASSERT_TRUE(document.errors.empty());
    ASSERT_EQ(document.plugins.size(), 1u);
    const mphost::PluginDescription& plugin = document.plugins[0];
    EXPECT_FALSE(plugin.hasAudio);
    ASSERT_TRUE(plugin.hasGui);

    // The id as written is the one the library registers, for a GUI object.
    LoadedLibrary loaded("Tallystep");
    mphost::HostObject host;
    const std::u16string id(plugin.id.begin(), plugin.id.end()); // ASCII
    auto* gui = loaded.create<IMpUserInterface>(id.c_str(), SubTypeGui, host);
    ASSERT_NE(gui, nullptr);

    // The expected datatype of each pin by id, written out here independently of the XML. A pin
    // added to the module needs an entry.
    const std::map<int32_t, std::string> kinds{
        {tallystep::Value, "int"},     {tallystep::ItemList, "text"}, {tallystep::StepUp, "bool"},
        {tallystep::StepDown, "bool"}, {tallystep::Wrap, "bool"},
    };
    std::set<int32_t> declared;
    for (const mphost::PinDescription& pin : plugin.guiPins) {
        SCOPED_TRACE(pin.name);
        declared.insert(pin.id);
        // Four zero bytes are deliverable to int, text and bool pins alike; Ok shows that the
        // module has the pin.
        EXPECT_EQ(guitest::deliver(gui, pin.id, guitest::bytesOf(0)), Ok);
        // Must come before at, which would throw for an id missing from the map.
        ASSERT_TRUE(kinds.count(pin.id));
        EXPECT_EQ(pin.datatype, kinds.at(pin.id));
    }
    // The set drops repeated ids, so a pin declared twice in place of another leaves the count
    // short.
    EXPECT_EQ(declared.size(), size_t(tallystep::PinCount));
    // Ids next to declared ones must be refused, which catches module pins that the description
    // omits. For ids 0 to 4, this tries -1 and 5.
    for (int32_t pinId : declared) {
        for (int32_t beside : {pinId - 1, pinId + 1}) {
            if (!declared.count(beside)) {
                EXPECT_EQ(guitest::deliver(gui, beside, guitest::bytesOf(0)), Failed) << beside;
            }
        }
    }
    gui->release();
}

} // namespace
