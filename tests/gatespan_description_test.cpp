// The Gatespan library's description against its module: the ids the module takes, and for
// each pin of the module the direction and kind the description gives it.
#include "description_check.h"
#include "gatespan.h"
#include "module_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

TEST(GatespanDescription, MatchesTheModule) {
    mptest::expectDescriptionMatchesAudioModule("Gatespan.xml", "Gatespan");

    // Binary mode gives the parser the file's bytes with no line-end translation; a file that
    // fails to open reads as an empty string.
    std::ifstream file(MP_SOURCE_DIR "/descriptions/Gatespan.xml", std::ios::binary);
    const auto document = mphost::parseDescription(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    // Fatal, because everything below indexes plugins[0].
    ASSERT_EQ(document.plugins.size(), 1u);
    EXPECT_EQ(document.plugins[0].id, "XLQ_Gatespan");
    const auto& pins = document.plugins[0].audioPins;
    // The lookups below would pass over a surplus pin; this count catches it.
    EXPECT_EQ(pins.size(), size_t(Gatespan::PinCount));
    const struct {
        Gatespan::Pin pin;
        const char* direction;
    } expected[] = {{Gatespan::Trigger, "in"},
                    {Gatespan::Time1, "in"},
                    {Gatespan::Time2, "in"},
                    {Gatespan::Time3, "in"},
                    {Gatespan::Output, "out"}};
    for (const auto& [pin, direction] : expected) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        // Looked up by id, so the order of pins in the description does not matter. The
        // init-capture is needed because C++17 lambdas cannot capture a structured binding by
        // name.
        const auto found = std::find_if(pins.begin(), pins.end(),
                                        [pin = pin](const auto& p) { return p.id == pin; });
        // Ends the test at a missing id, before the end iterator would be dereferenced.
        ASSERT_NE(found, pins.end());
        EXPECT_EQ(found->direction, direction);
        EXPECT_EQ(found->datatype, "float");
        EXPECT_EQ(found->rate, "audio");
    }
}

} // namespace
