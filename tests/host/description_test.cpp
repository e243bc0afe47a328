// The module descriptions of the descriptions/ folder, and the checker that holds them to
// their form.
#include "description/module_description.h"
#include "files/whole_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using mphost::parseDescription;

// Puts each error on its own line, so a failed check prints the whole list at once; an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& errors) {
    std::string text;
    for (const std::string& e : errors)
        text += e + "\n";
    return text;
}

// Every description of the tree, those of the descriptions/ folder, the one Hushgate carries and
// the example's, keeps the form and tells what each pin does.
TEST(Descriptions, EveryFileKeepsTheFormAndDocumentsEveryPin) {
    // The two descriptions outside descriptions/ are named by hand. One added in some other folder
    // is not checked until it is listed here too.
    std::vector<fs::path> files{fs::path(MP_SOURCE_DIR) / "modules/hushgate/hushgate.xml",
                                fs::path(MP_SOURCE_DIR) / "examples/slew/Slew.xml"};
    // Subfolders are not entered, and the extension is compared exactly, so a name ending in
    // ".XML" is passed over. The order of the entries is unspecified, which is why each file is
    // traced by name below.
    for (const auto& entry : fs::directory_iterator(fs::path(MP_SOURCE_DIR) / "descriptions"))
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto document = parseDescription(mptest::readFile(file.string()));
        // The checks in this loop are EXPECT, not ASSERT, so one faulty file does not hide the
        // faults of those after it.
        EXPECT_TRUE(document.errors.empty()) << joined(document.errors);
        EXPECT_EQ(document.plugins.size(), 1u) << "one module class per library";
        // Both pin lists are walked whichever side the module has; an absent side is expected to
        // give an empty list.
        for (const auto& plugin : document.plugins)
            for (const auto* pins : {&plugin.audioPins, &plugin.guiPins})
                for (const auto& pin : *pins)
                    EXPECT_NE(pin.note, "")
                        << "pin " << pin.id << " (" << pin.name << ") has no comment before it";
    }
}

// The fixture mixes the forms a note can take: a comment before the Plugin that belongs to no pin,
// pins with no comment, and an indented comment of several lines. In the items of pin 2, Low is
// set to 10 and High counts on from it to 11, so the default of 11 is one of the items.
const char* const goodDocument = R"(<?xml version="1.0" encoding="utf-8" ?>
<PluginList>
  <!-- time values: 0.5 is 100 ms -->
  <Plugin id="Maker Thing" name="Thing" category="Tests">
    <Audio>
      <Pin id="0" name="In" direction="in" datatype="float" rate="audio" />
      <Pin id="1" name="Active" direction="in" datatype="float" hostConnect="Voice/Active"
           isPolyphonic="true" default="1" minimum="0" maximum="1" />
      <!--
        Off, Low or High;
          Low is 10.
      -->
      <Pin id="2" name="Mode" direction="in" datatype="int" items="Off,Low=10,High"
           default="11" />
      <Pin id="3" name="Legacy" direction="in" datatype="bool" default="false" />
      <Pin id="4" name="Out" direction="out" datatype="float" rate="audio" />
    </Audio>
  </Plugin>
</PluginList>
)";

TEST(DescriptionForm, ReadsAGoodDocument) {
    const auto document = parseDescription(goodDocument);
    // The ASSERTs here and on the two sizes stop the test before an index could run past the end
    // of a list.
    ASSERT_TRUE(document.errors.empty()) << joined(document.errors);
    ASSERT_EQ(document.plugins.size(), 1u);
    const auto& plugin = document.plugins[0];
    EXPECT_EQ(plugin.id, "Maker Thing");
    EXPECT_EQ(plugin.name, "Thing");
    EXPECT_EQ(plugin.category, "Tests");
    EXPECT_TRUE(plugin.hasAudio);
    EXPECT_FALSE(plugin.hasGui);
    ASSERT_EQ(plugin.audioPins.size(), 5u);
    EXPECT_EQ(plugin.audioPins[1].hostConnect, "Voice/Active");
    // The items stay the text of the attribute, with the "=10" in it; they are not split into
    // names and values here.
    EXPECT_EQ(plugin.audioPins[2].items, "Off,Low=10,High");
    EXPECT_EQ(plugin.audioPins[4].direction, "out");
    EXPECT_EQ(plugin.audioPins[4].rate, "audio");
    // The comment before the Plugin element must not drift down to a pin that has none of its own.
    EXPECT_EQ(plugin.audioPins[1].note, "");
    // The comment's lines are indented by 8 and 10 spaces and framed by line breaks. The note
    // drops both the indentation and the frame, and keeps only the break between the two lines.
    EXPECT_EQ(plugin.audioPins[2].note, "Off, Low or High;\nLow is 10.");
}

struct BadCase {
    // Shown by the trace when the case fails; it takes no part in the check.
    const char* name;
    const char* pins;     // the Pin elements of an <Audio> or <GUI> element
    const char* side;     // "Audio" or "GUI"
    const char* expected; // part of the error
};

// Each case departs from the form in one way only and must give exactly one error. A check that
// reports the same slip twice, or a follow-up error caused by the first, fails the test.
TEST(DescriptionForm, NamesEveryDeparture) {
    // Values at a limit sit just past it: a default of 8 against a maximum of 7, and 2147483648,
    // one more than the largest 32-bit int. When adding a case, keep all its other attributes
    // valid, or a second error appears.
    const BadCase cases[] = {
        {"unknown attribute", R"(<Pin id="0" name="A" direction="in" datatype="float" dflt="1"/>)",
         "Audio", "unknown attribute \"dflt\""},
        {"missing name", R"(<Pin id="0" direction="in" datatype="float"/>)", "Audio",
         "missing name"},
        {"id not decimal", R"(<Pin id="x1" name="A" direction="in" datatype="float"/>)", "Audio",
         "not a decimal pin id"},
        {"negative id", R"(<Pin id="-1" name="A" direction="in" datatype="float"/>)", "Audio",
         "not a decimal pin id"},
        {"repeated id",
         R"(<Pin id="1" name="A" direction="in" datatype="float"/><Pin id="1" name="B" direction="in" datatype="bool"/>)",
         "Audio", "pin id 1 repeated"},
        {"bad direction", R"(<Pin id="0" name="A" direction="input" datatype="float"/>)", "Audio",
         "direction"},
        {"bad datatype", R"(<Pin id="0" name="A" direction="in" datatype="double"/>)", "Audio",
         "unknown datatype"},
        {"text on the audio side", R"(<Pin id="0" name="A" direction="in" datatype="text"/>)",
         "Audio", "text pins"},
        {"audio rate on a bool",
         R"(<Pin id="0" name="A" direction="in" datatype="bool" rate="audio"/>)", "Audio", "rate"},
        {"audio rate on the GUI side",
         R"(<Pin id="0" name="A" direction="in" datatype="float" rate="audio"/>)", "GUI", "rate"},
        {"polyphonic not true",
         R"(<Pin id="0" name="A" direction="in" datatype="float" isPolyphonic="yes"/>)", "Audio",
         "isPolyphonic"},
        {"minimum above maximum",
         R"(<Pin id="0" name="A" direction="in" datatype="float" minimum="2" maximum="1"/>)",
         "Audio", "minimum above maximum"},
        {"default outside the range",
         R"(<Pin id="0" name="A" direction="in" datatype="int" minimum="0" maximum="7" default="8"/>)",
         "Audio", "default outside"},
        {"float default for an int",
         R"(<Pin id="0" name="A" direction="in" datatype="int" default="0.5"/>)", "Audio",
         "not an int"},
        {"int beyond 32 bits",
         R"(<Pin id="0" name="A" direction="in" datatype="int" maximum="2147483648"/>)", "Audio",
         "not an int"},
        {"bool default", R"(<Pin id="0" name="A" direction="in" datatype="bool" default="1"/>)",
         "Audio", "bool default"},
        {"range on a bool", R"(<Pin id="0" name="A" direction="in" datatype="bool" minimum="0"/>)",
         "Audio", "minimum and maximum"},
        {"items on a float",
         R"(<Pin id="0" name="A" direction="in" datatype="float" items="A,B"/>)", "Audio",
         "items apply only"},
        {"empty item", R"(<Pin id="0" name="A" direction="in" datatype="int" items="A,,B"/>)",
         "Audio", "not a list"},
        {"item value not a number",
         R"(<Pin id="0" name="A" direction="in" datatype="int" items="A=x"/>)", "Audio",
         "not a list"},
        {"default none of the items",
         R"(<Pin id="0" name="A" direction="in" datatype="int" items="A,B" default="5"/>)", "Audio",
         "none of the items"},
        {"unknown element", R"(<Pins id="0"/>)", "Audio", "unknown element <Pins>"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame around the pins is complete, with id, name and category, so any error comes
        // from the pins. It starts as a std::string because two char pointers cannot be joined
        // with +.
        const std::string document = std::string("<PluginList><Plugin id=\"M\" name=\"M\" "
                                                 "category=\"C\"><") +
                                     c.side + ">" + c.pins + "</" + c.side +
                                     "></Plugin></PluginList>";
        const auto errors = parseDescription(document).errors;
        // Must stay an ASSERT: with no error at all, errors[0] below would read past the end of an
        // empty vector.
        ASSERT_EQ(errors.size(), 1u) << joined(errors);
        // Only a part of the message is compared, so the words that name the plugin and the pin
        // may change without touching the table.
        EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
    }
}

TEST(DescriptionForm, NamesDeparturesOfTheDocument) {
    // Here too each document has one fault. The plugin without a category has an empty <Audio/>,
    // which counts as a side, so the missing category is all there is to report. The two plugins
    // with the id "M" have different names, which shows that the id alone decides a repetition.
    const std::pair<const char*, const char*> cases[] = {
        {"<PluginList><Plugin", "not well-formed"},
        {"<Plugins/>", "root element"},
        {"<PluginList/>", "no <Plugin>"},
        {"<PluginList><Plugin id=\"M\" name=\"M\"><Audio/></Plugin></PluginList>",
         "missing category"},
        {"<PluginList><Plugin id=\"M\" name=\"M\" category=\"C\"/></PluginList>",
         "neither <Audio> nor <GUI>"},
        {"<PluginList><Plugin id=\"M\" name=\"M\" category=\"C\"><Audio/><Audio/></Plugin>"
         "</PluginList>",
         "more than one <Audio>"},
        {"<PluginList><Plugin id=\"M\" name=\"M\" category=\"C\"><GUI/></Plugin>"
         "<Plugin id=\"M\" name=\"N\" category=\"C\"><GUI/></Plugin></PluginList>",
         "plugin id \"M\" repeated"},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        const auto errors = parseDescription(document).errors;
        ASSERT_EQ(errors.size(), 1u) << joined(errors);
        EXPECT_NE(errors[0].find(expected), std::string::npos) << errors[0];
    }
}

// 20,000 faulty pins of a module whose id is 100 KB long: each message would repeat the id,
// 12 GB of messages in all.
TEST(DescriptionForm, BoundsItsMessages) {
    const std::string id(100000, 'x');
    std::string document =
        "<PluginList><Plugin id=\"" + id + "\" name=\"M\" category=\"C\"><Audio>";
    // The ids run from 0 to 19999 without repetition and the other attributes are valid, so each
    // pin has one fault, its direction.
    for (int i = 0; i < 20000; ++i)
        document += "<Pin id=\"" + std::to_string(i) +
                    "\" name=\"A\" direction=\"up\" datatype=\"float\"/>";
    document += "</Audio></Plugin></PluginList>";
    // Starts after the document is built, so that the test's own strings do not count against the
    // parser.
    const mptest::AllocationCounter counter;
    const auto errors = parseDescription(document).errors;
    // The document is about 1.25 MB, which puts the limit near 125 MB. A single copy of the 100 KB
    // id for each of the 20,000 pins would take 2 GB and fail. The limit follows the document's
    // size, so it holds if the numbers above change.
    EXPECT_LT(counter.bytes(), 100 * document.size()); // all the allocations, freed ones too
    // The first 20 errors are kept in words and one last line counts the others: 20000 - 20 =
    // 19980.
    ASSERT_EQ(errors.size(), 21u);
    // A quoted value longer than 80 bytes is cut there and marked with three dots.
    EXPECT_EQ(errors.front(), "plugin \"" + id.substr(0, 80) +
                                  "...\" Audio pin 0: direction is neither \"in\" nor \"out\"");
    EXPECT_EQ(errors.back(), "... and 19980 more");
}

// A value cut short in a message keeps its characters whole.
TEST(DescriptionForm, CutsAValueBetweenCharacters) {
    // 79 bytes and a character of two make 81. A cut at byte 80 would leave half of the last
    // character, so the message must step back to 79.
    const std::string id = std::string(79, 'x') + "\xC3\xA9"; // "é" across the cut
    // With neither side present the plugin has exactly one error, and that error quotes the id.
    const auto errors = parseDescription("<PluginList><Plugin id=\"" + id +
                                         "\" name=\"M\" category=\"C\"/></PluginList>")
                            .errors;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "plugin \"" + std::string(79, 'x') + "...\": neither <Audio> nor <GUI>");
}

// Descriptions, like every text input of the host, are read whole.
TEST(WholeFile, ReadsAFileAndNothingElse) {
    const std::string folder = "description_test_files";
    // Makes the outer folder as well as a folder whose name looks like a file's. Folders left from
    // an earlier run are no error.
    fs::create_directories(folder + "/folder.xml");
    // The stream is a temporary, closed at the end of the statement, so the text is on the file
    // before it is read back.
    std::ofstream(folder + "/text.xml", std::ios::binary) << "<PluginList/>";
    EXPECT_EQ(mphost::readWholeFile(folder + "/text.xml"), "<PluginList/>");
    // A folder and a missing file both give an empty optional, not an exception, so a caller can
    // tell them from an empty file. Only the file that is too large throws, below.
    EXPECT_EQ(mphost::readWholeFile(folder + "/folder.xml"), std::nullopt);
    EXPECT_EQ(mphost::readWholeFile(folder + "/none.xml"), std::nullopt);

    // Refused unread, a file larger than any text input (sparse: no blocks on the disk).
    const std::string huge = folder + "/huge.xml";
    std::ofstream(huge, std::ios::binary).put('<');
    // One byte over the limit is the smallest size that must be refused.
    fs::resize_file(huge, mphost::largestTextFile + 1);
    const mptest::AllocationCounter counter;
    EXPECT_THROW(mphost::readWholeFile(huge), std::runtime_error);
    // Leaves room for the path and the message but not for the contents, which shows that the size
    // is checked before a buffer is made.
    EXPECT_LT(counter.bytes(), 65536u);
    fs::remove(huge);
}

} // namespace
