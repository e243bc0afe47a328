// The description the Hushgate library carries: it parses as the module's four pins, and
// the module the library registers takes exactly those.
#include "description_check.h"
#include "hushgate.h"
#include "module_description.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

// Reads the description text out of the built library, parses it and compares the single plugin
// and its pins with a table written here. The same text then goes to
// expectDocumentMatchesAudioModule, which sets it against the module itself. The ASSERT checks
// guard what follows them: the text before it is dereferenced, the plugin count before the first
// is taken.
TEST(HushgateDescription, DeclaresThePinsTheModuleRegisters) {
    const auto text = mphost::PluginLibrary(pluginPath("Hushgate")).description();
    ASSERT_TRUE(text);
    const auto document = mphost::parseDescription(*text);
    ASSERT_TRUE(document.errors.empty()) << document.errors.front();
    ASSERT_EQ(document.plugins.size(), 1u);
    const mphost::PluginDescription& plugin = document.plugins[0];
    EXPECT_EQ(plugin.id, "KVD Hushgate");
    EXPECT_EQ(plugin.name, "Hushgate");
    EXPECT_EQ(plugin.category, "Debug");
    EXPECT_TRUE(plugin.hasAudio);
    EXPECT_FALSE(plugin.hasGui);

    // Rows stand in the order the description lists its pins, since they are compared by index and
    // not looked up by id.
    const struct {
        Hushgate::Pin id;
        const char *name, *direction, *datatype, *rate, *hostConnect, *isPolyphonic;
    } pins[] = {
        {Hushgate::PinInput1, "Input1", "in", "float", "audio", "", ""},
        {Hushgate::PinVoiceActive, "VoiceActive", "in", "float", "", "Voice/Active", "true"},
        {Hushgate::PinOutput, "Output", "out", "float", "audio", "", ""},
        {Hushgate::PinLegacyMode, "legacyMode", "in", "bool", "", "", ""},
    };
    // A pin added to the enum without a row here stops the build.
    static_assert(std::size(pins) == Hushgate::PinCount, "every pin");
    // Equal sizes keep the loop's index inside audioPins.
    ASSERT_EQ(plugin.audioPins.size(), std::size(pins));
    for (size_t i = 0; i < std::size(pins); ++i) {
        SCOPED_TRACE(pins[i].name);
        const mphost::PinDescription& pin = plugin.audioPins[i];
        EXPECT_EQ(pin.id, pins[i].id);
        EXPECT_EQ(pin.name, pins[i].name);
        EXPECT_EQ(pin.direction, pins[i].direction);
        EXPECT_EQ(pin.datatype, pins[i].datatype);
        EXPECT_EQ(pin.rate, pins[i].rate);
        EXPECT_EQ(pin.hostConnect, pins[i].hostConnect);
        EXPECT_EQ(pin.isPolyphonic, pins[i].isPolyphonic);
    }
    mptest::expectDocumentMatchesAudioModule(*text, "Hushgate");
}

} // namespace
