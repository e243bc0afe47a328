// The Fourstage description against the ADSR module: the pins the library answers to, and
// each pin's direction and kind as the module registers it.
#include "adsr.h"
#include "description_check.h"
#include "module_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using fourstage::Adsr;

namespace {

TEST(FourstageDescription, DeclaresThePinsTheModuleRegisters) {
    mptest::expectDescriptionMatchesAudioModule("Fourstage.xml", "Fourstage");
}

TEST(FourstageDescription, PinsHaveTheModulesDirectionsAndKinds) {
    struct Expected {
        const char* direction;
        const char* rate; // "audio" for an audio pin, empty for a float control
    };
    Expected expected[Adsr::PinCount] = {};
    for (int32_t id = 0; id < Adsr::PinCount; ++id)
        expected[id] = {"in", "audio"};
    expected[Adsr::Output] = {"out", "audio"};
    expected[Adsr::Reset] = {"in", ""};

    std::ifstream file(std::string(MP_SOURCE_DIR) + "/descriptions/Fourstage.xml");
    const auto document = mphost::parseDescription(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    ASSERT_EQ(document.plugins.size(), 1u);
    const auto& plugin = document.plugins[0];
    EXPECT_EQ(plugin.id, "Kolvandra ADSR");
    ASSERT_EQ(plugin.audioPins.size(), size_t(Adsr::PinCount));
    for (int32_t id = 0; id < Adsr::PinCount; ++id) {
        const mphost::PinDescription& pin = plugin.audioPins[size_t(id)];
        SCOPED_TRACE(pin.name);
        EXPECT_EQ(pin.id, id);
        EXPECT_EQ(pin.direction, expected[id].direction);
        EXPECT_EQ(pin.datatype, "float");
        EXPECT_EQ(pin.rate, expected[id].rate);
    }
}

} // namespace
