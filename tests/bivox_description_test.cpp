// The description of "XLQ_Bivox" held against the library: the pins it declares are the
// module's, with the module's directions and kinds, and the pins a user picks from a list
// name every value that means something.
#include "bivox.h"
#include "description_check.h"
#include "module_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::vector<mphost::PinDescription> describedPins() {
    std::ifstream file(std::string(MP_SOURCE_DIR) + "/descriptions/Bivox.xml", std::ios::binary);
    const auto document = mphost::parseDescription(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(document.errors.empty());
    return document.plugins.empty() ? std::vector<mphost::PinDescription>{}
                                    : document.plugins[0].audioPins;
}

TEST(BivoxDescription, MatchesTheLibrary) {
    mptest::expectDescriptionMatchesAudioModule("Bivox.xml", "Bivox");
}

TEST(BivoxDescription, DeclaresEveryPinInIdOrderWithItsDirectionAndKind) {
    const auto pins = describedPins();
    ASSERT_EQ(pins.size(), size_t(Bivox::PinCount));
    for (int32_t id = 0; id < Bivox::PinCount; ++id) {
        const mphost::PinDescription& pin = pins[size_t(id)];
        SCOPED_TRACE(pin.name);
        EXPECT_EQ(pin.id, id);
        const bool output = id >= Bivox::OffsetOut;
        const bool audio = id <= Bivox::Swing || id == Bivox::OffsetOut || id == Bivox::LevelOut;
        EXPECT_EQ(pin.direction, output ? "out" : "in");
        EXPECT_EQ(pin.datatype, audio ? "float" : "int");
        EXPECT_EQ(pin.rate, audio ? "audio" : "");
    }
}

TEST(BivoxDescription, ListsTheStepsAndModes) {
    const auto pins = describedPins();
    ASSERT_EQ(pins.size(), size_t(Bivox::PinCount));
    const std::string steps = "Step 1,Step 2,Step 3,Step 4,Step 5,Step 6,Step 7,Step 8";
    EXPECT_EQ(pins[Bivox::LastStep].items, steps); // 0-based indices
    EXPECT_EQ(pins[Bivox::LoopStart].items, steps);
    EXPECT_EQ(pins[Bivox::HoldStep].items, "Off," + steps); // step numbers, 0 for none
    for (int32_t id = Bivox::Step1Mode; id <= Bivox::Step8Mode; ++id)
        EXPECT_EQ(pins[size_t(id)].items,
                  "Same as before=0,Mode 1,Mode 2,Mode 3,Mode 4,Alternative")
            << id;
}

} // namespace
