// Each library's module description held against the library: the document a host reads (a
// file of descriptions/, or the one the library carries) declares the module's pins in id
// order with the module's directions and kinds, and the module the library registers under the
// described id takes exactly the pin ids declared.
#include "adsr.h"
#include "bivox.h"
#include "description/module_description.h"
#include "gatespan.h"
#include "hushgate.h"
#include "support/gui_test_support.h"
#include "support/test_support.h"
#include "tallystep_pins.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using fourstage::Adsr;

namespace {

struct Pin {
    int32_t id;
    const char* direction;
    const char* datatype;
    const char* rate = ""; // "audio" for an audio pin, empty for a control
    const char* hostConnect = "";
    const char* isPolyphonic = "";
};

Pin audioIn(int32_t id) {
    return {id, "in", "float", "audio"};
}
Pin audioOut(int32_t id) {
    return {id, "out", "float", "audio"};
}
Pin intIn(int32_t id) {
    return {id, "in", "int"};
}

struct Described {
    const char* library;
    const char* file; // from the source tree's top; null for the description the library carries
    const char* moduleId;
    bool gui;         // the pins of the GUI object, else of the audio object
    int32_t pinCount; // of the module's pin ids
    std::vector<Pin> pins;
};

const Described described[] = {
    {"Fourstage",
     "descriptions/Fourstage.xml",
     "Kolvandra ADSR",
     false,
     Adsr::PinCount,
     {audioIn(Adsr::Trigger),
      audioIn(Adsr::Gate),
      audioIn(Adsr::Attack),
      audioIn(Adsr::Decay),
      audioIn(Adsr::Sustain),
      audioIn(Adsr::Release),
      audioIn(Adsr::OverallLevel),
      audioOut(Adsr::Output),
      {Adsr::Reset, "in", "float"}}},
    {"Gatespan",
     "descriptions/Gatespan.xml",
     "XLQ_Gatespan",
     false,
     Gatespan::PinCount,
     {audioIn(Gatespan::Trigger), audioIn(Gatespan::Time1), audioIn(Gatespan::Time2),
      audioIn(Gatespan::Time3), audioOut(Gatespan::Output)}},
    {"Bivox",
     "descriptions/Bivox.xml",
     "XLQ_Bivox",
     false,
     Bivox::PinCount,
     {audioIn(Bivox::Trigger),        audioIn(Bivox::Rate),      audioIn(Bivox::Swing),
      intIn(Bivox::LastStep),         intIn(Bivox::LoopStart),   intIn(Bivox::HoldStep),
      intIn(Bivox::AltCodeOffset),    intIn(Bivox::Step1Offset), intIn(Bivox::Step2Offset),
      intIn(Bivox::Step3Offset),      intIn(Bivox::Step4Offset), intIn(Bivox::Step5Offset),
      intIn(Bivox::Step6Offset),      intIn(Bivox::Step7Offset), intIn(Bivox::Step8Offset),
      intIn(Bivox::Step1Mode),        intIn(Bivox::Step2Mode),   intIn(Bivox::Step3Mode),
      intIn(Bivox::Step4Mode),        intIn(Bivox::Step5Mode),   intIn(Bivox::Step6Mode),
      intIn(Bivox::Step7Mode),        intIn(Bivox::Step8Mode),   audioOut(Bivox::OffsetOut),
      {Bivox::CodeOut, "out", "int"}, audioOut(Bivox::LevelOut)}},
    {"Hushgate",
     nullptr,
     "KVD Hushgate",
     false,
     Hushgate::PinCount,
     {audioIn(Hushgate::PinInput1),
      {Hushgate::PinVoiceActive, "in", "float", "", "Voice/Active", "true"},
      audioOut(Hushgate::PinOutput),
      {Hushgate::PinLegacyMode, "in", "bool"}}},
    {"Tallystep",
     "descriptions/Tallystep.xml",
     "Kolvandra Tallystep",
     true,
     tallystep::PinCount,
     {{tallystep::Value, "out", "int"},
      {tallystep::ItemList, "in", "text"},
      {tallystep::StepUp, "in", "bool"},
      {tallystep::StepDown, "in", "bool"},
      {tallystep::Wrap, "in", "bool"}}},
};

const Described& row(const std::string& library) {
    for (const Described& d : described)
        if (d.library == library) return d;
    throw std::invalid_argument(library + " has no row");
}

std::string documentOf(const Described& d) {
    if (d.file) return mptest::readSourceFile(d.file);
    const auto carried = mphost::PluginLibrary(pluginPath(d.library)).description();
    EXPECT_TRUE(carried) << d.library << " carries no description";
    return carried.value_or("");
}

mphost::PluginDescription describedPlugin(const Described& d) {
    const auto document = mphost::parseDescription(documentOf(d));
    EXPECT_TRUE(document.errors.empty()) << document.errors.front();
    EXPECT_EQ(document.plugins.size(), 1u);
    return document.plugins.empty() ? mphost::PluginDescription{} : document.plugins[0];
}

// Every declared id takes a buffer; the ids beside them (up to two below the lowest and above
// the highest, and the gaps) are refused.
void expectAudioModuleTakesExactly(gmpi::IMpPlugin* module, const std::set<int32_t>& declared) {
    float buffer[16] = {};
    for (int32_t id = *declared.begin() - 2; id <= *declared.rbegin() + 2; ++id)
        EXPECT_EQ(module->assignBuffer(id, buffer), declared.count(id) ? gmpi::Ok : gmpi::Failed)
            << "pin " << id;
}

// Every declared id takes a value; an id next to one and not declared is refused.
void expectGuiModuleTakesExactly(gmpi::IMpUserInterface* gui, const std::set<int32_t>& declared) {
    for (int32_t id : declared) {
        EXPECT_EQ(guitest::deliver(gui, id, guitest::bytesOf(0)), gmpi::Ok) << "pin " << id;
        for (int32_t beside : {id - 1, id + 1})
            if (!declared.count(beside)) {
                EXPECT_EQ(guitest::deliver(gui, beside, guitest::bytesOf(0)), gmpi::Failed)
                    << "pin " << beside;
            }
    }
}

TEST(LibraryDescription, DeclaresTheModulesPinsAndTheLibraryTakesExactlyThose) {
    for (const Described& d : described) {
        SCOPED_TRACE(d.library);
        ASSERT_EQ(d.pins.size(), size_t(d.pinCount)) << "every pin of the module in the table";
        const mphost::PluginDescription plugin = describedPlugin(d);
        EXPECT_EQ(plugin.id, d.moduleId);
        EXPECT_EQ(plugin.hasAudio, !d.gui);
        EXPECT_EQ(plugin.hasGui, d.gui);
        const std::vector<mphost::PinDescription>& pins = d.gui ? plugin.guiPins : plugin.audioPins;
        ASSERT_EQ(pins.size(), d.pins.size());
        std::set<int32_t> declared;
        for (size_t i = 0; i < pins.size(); ++i) {
            SCOPED_TRACE(pins[i].name);
            EXPECT_EQ(pins[i].id, d.pins[i].id);
            EXPECT_EQ(pins[i].direction, d.pins[i].direction);
            EXPECT_EQ(pins[i].datatype, d.pins[i].datatype);
            EXPECT_EQ(pins[i].rate, d.pins[i].rate);
            EXPECT_EQ(pins[i].hostConnect, d.pins[i].hostConnect);
            EXPECT_EQ(pins[i].isPolyphonic, d.pins[i].isPolyphonic);
            declared.insert(pins[i].id);
        }

        // The id as written is the one the library registers, for the object described.
        std::u16string moduleId;
        for (char c : plugin.id) {
            ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "module ids are ASCII here";
            moduleId += char16_t(c);
        }
        LoadedLibrary loaded(d.library);
        mphost::HostObject host;
        if (d.gui) {
            auto* gui =
                loaded.create<gmpi::IMpUserInterface>(moduleId.c_str(), gmpi::SubTypeGui, host);
            ASSERT_NE(gui, nullptr) << plugin.id << " is not registered for a GUI object";
            expectGuiModuleTakesExactly(gui, declared);
            EXPECT_EQ(gui->release(), 0);
        } else {
            auto* module =
                loaded.create<gmpi::IMpPlugin>(moduleId.c_str(), gmpi::SubTypeAudio, host);
            ASSERT_NE(module, nullptr) << plugin.id << " is not registered for an audio object";
            expectAudioModuleTakesExactly(module, declared);
            EXPECT_EQ(module->release(), 0);
            EXPECT_EQ(host.outstandingReferences(), 0);
        }
    }
}

// The pins a user picks from a list name every value that means something.
TEST(LibraryDescription, BivoxListsTheStepsAndModes) {
    const auto pins = describedPlugin(row("Bivox")).audioPins;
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

// Hushgate's description names the module and its pins as hosts know them.
TEST(LibraryDescription, HushgateCarriesItsNames) {
    const mphost::PluginDescription plugin = describedPlugin(row("Hushgate"));
    EXPECT_EQ(plugin.name, "Hushgate");
    EXPECT_EQ(plugin.category, "Debug");
    const char* const names[] = {"Input1", "VoiceActive", "Output", "legacyMode"};
    static_assert(std::size(names) == Hushgate::PinCount, "every pin");
    ASSERT_EQ(plugin.audioPins.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(plugin.audioPins[i].name, names[i]);
}

} // namespace
