// The patch reader against hostile patches: each is refused with one message naming the file
// and the place, never an exception of the JSON library, an overflow or an allocation the file
// did not pay for; values for pins follow one rule wherever they stand.
#include "patch/patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mphost::PinKind;

mphost::PinInfo pin(int32_t id, const std::string& name, bool output, PinKind kind,
                    double minimum = std::nan(""), double maximum = std::nan("")) {
    mphost::PinInfo info;
    info.id = id;
    info.name = name;
    info.output = output;
    info.kind = kind;
    info.minimum = minimum;
    info.maximum = maximum;
    return info;
}

// Two module classes: an audio one with pins of every kind and declared ranges, and a GUI one.
mphost::ModulePins pinsOf(const std::string&, const std::string& id) {
    mphost::ModulePins pins;
    if (id == "Env") {
        pins.pins = {pin(0, "Gate", false, PinKind::Audio),
                     pin(1, "Attack", false, PinKind::Audio, 0, 1),
                     pin(2, "Steps", false, PinKind::Int, 1, 16),
                     pin(3, "Wrap", false, PinKind::Bool),
                     pin(4, "Level", false, PinKind::Float, std::nan(""), 10),
                     pin(5, "Output", true, PinKind::Audio)};
        pins.pins[0].hostConnect = "Voice/Active";
    } else if (id == "Panel") {
        pins.gui = true;
        pins.pins = {pin(0, "Choice", false, PinKind::Int), pin(1, "Items", false, PinKind::Text)};
    } else {
        throw mphost::UnknownModuleId("no module id \"" + id + "\"");
    }
    return pins;
}

// The files and channels asked of WAV sources.
std::vector<std::string> filesRead;
std::vector<int> channelsRead;

std::vector<float> readWav(const std::string& file, int channel) {
    filesRead.push_back(file);
    channelsRead.push_back(channel);
    return {0.5f, 0.25f};
}

mphost::Patch read(const std::string& text) {
    return mphost::parsePatch(text, "P.json", pinsOf, readWav);
}

// The message a patch is refused with; "accepted" for none.
std::string refusal(const std::string& text) {
    try {
        read(text);
    } catch (const mphost::PatchError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a PatchError: ") + e.what();
    }
    return "accepted";
}

// A patch of one Env module "e" at 48 kHz, 1000 samples long, with the members given.
std::string patch(const std::string& members) {
    return R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000,
                "modules": { "e": { "library": "L", "id": "Env" } })" +
           (members.empty() ? "" : ", " + members) + " }";
}

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i)
        result += text;
    return result;
}

struct Case {
    const char* name;
    std::string patch;
    std::string message;
};

void expectRefusals(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.patch), c.message);
    }
}

const std::string tooLarge = " is more than the largest render, 100000000000 samples";

TEST(PatchReadingTest, NumbersTimesAndCountsAreBoundedWhereTheyStand) {
    expectRefusals({
        {"a number beyond a double", R"({"duration": 1e400})",
         "P.json: line 1, column 14: a number beyond the range of numbers, about 1.8e308"},
        {"a number beyond a float for a float pin", patch(R"("voices": { "count": 1, "notes": [],
                             "modules": { "v": { "library": "L", "id": "Env",
                                                 "values": { "Attack": 1e39 } } } })"),
         "P.json: /voices/modules/v/values/Attack: expected a number, at most 3.4e38 in size"},
        {"a sample rate beyond any audio", R"({"sampleRate": 1e10})",
         "P.json: /sampleRate: the sample rate is a number above 0: from 1 to 768000 Hz"},
        {"a duration of 10^12 samples",
         R"({"sampleRate": 48000, "blockLength": 64, "duration": 1000000000000})",
         "P.json: /duration: 1000000000000 samples" + tooLarge},
        {"a duration in seconds beyond the largest render",
         R"({"sampleRate": 48000, "blockLength": 64, "duration": "1e7s"})",
         "P.json: /duration: \"1e7s\"" + tooLarge},
        {"a pulse period that overflows the train's times",
         patch(R"("sources": { "g": { "type": "gates", "period": 9000000000000000000,
                                      "width": 1, "count": 3 } })"),
         "P.json: /sources/g/period: 9000000000000000000 samples" + tooLarge},
        {"a release that overflows the notes' ends",
         patch(R"("voices": { "count": 1, "release": 9223372036854775807,
                             "notes": [{ "voice": 0, "on": 0, "off": 10 }] })"),
         "P.json: /voices/release: 9223372036854775807 samples" + tooLarge},
        {"a trigger train of period 1",
         patch(R"("sources": { "t": { "type": "triggers", "period": 1, "count": 3 } })"),
         "P.json: /sources/t/period: a trigger train's period is longer than 1 sample"},
        {"a WAV channel of 2^32 - 1",
         patch(R"("sources": { "w": { "type": "wav", "file": "a.wav", "channel": 4294967295 } })"),
         "P.json: /sources/w/channel: a channel is a whole number from 0 to 255"},
        {"a zoom after the end", patch(R"("plot": { "zoom": [2000, 3000] })"),
         "P.json: /plot/zoom/0: a zoom starts within the duration"},
        {"a kind for no probe",
         patch(R"("sources": { "c": { "type": "constant", "value": 1 } }, "probes": { "p": "c" },
                  "plot": { "kinds": { "q": "gate" } })"),
         "P.json: /plot/kinds/q: no probe \"q\""},
        {"a kind of no such name",
         patch(R"("sources": { "c": { "type": "constant", "value": 1 } }, "probes": { "p": "c" },
                  "plot": { "kinds": { "p": "loud" } })"),
         "P.json: /plot/kinds/p: a probe's kind is \"audio\", \"gate\" or \"control\""},
    });
    EXPECT_TRUE(channelsRead.empty());
}

// A patch loads code only from the plugins folder.
TEST(PatchReadingTest, ALibraryIsNamedWithoutAFolder) {
    expectRefusals({
        {"a library by a path out of the plugins folder",
         R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000,
              "modules": { "e": { "library": "../../tmp/L", "id": "Env" } } })",
         "P.json: /modules/e/library: a library is named without a folder; it is found in the "
         "plugins folder"},
    });
}

// What the reader builds from the patch is paid for before it is built.
TEST(PatchReadingTest, WhatAPatchExpandsToIsBoundedUpFront) {
    const std::string budget =
        ": the patch grows past 4000000 elements (pins of module instances, sources and their "
        "events, notes, connections, probe reads and session steps, over all voices)";
    std::string members = R"({"k0": 0)";
    for (int i = 1; i <= 1000; ++i)
        members += ", \"k" + std::to_string(i) + "\": 0";
    const std::string wide = patch(R"("comment": )" + members + "}");
    const std::string deep = R"({"comment": )" + repeated("[", 40) + repeated("]", 40) + "}";
    std::string modules = R"("m0": { "library": "L", "id": "Env" })";
    for (int i = 1; i < 33; ++i)
        modules += ", \"m" + std::to_string(i) + R"(": { "library": "L", "id": "Env" })";
    expectRefusals({
        {"256 voices of a million gates each",
         patch(R"("voices": { "count": 256, "notes": [], "sources": { "g": { "type": "gates",
                  "period": 2, "width": 1, "count": 1000000 } } })"),
         "P.json: /voices/sources/g/count" + budget},
        // With "e" outside the voices, the 8193rd instance is voice 248's m7.
        {"256 voices of 33 modules",
         patch(R"("voices": { "count": 256, "notes": [],
                                                          "modules": { )" +
               modules + " } }"),
         "P.json: /voices/modules/m7: more than 8192 module instances, voices included"},
        {"an object of 1001 members", wide,
         "P.json: line 2, column " + std::to_string(wide.find(", \"k1000\"") - wide.find('\n')) +
             ": an object of more than 1000 members"},
        {"nesting 41 deep", deep,
         "P.json: line 1, column 44: arrays and objects nest deeper than 32"},
    });
}

// A value for an int pin is a whole number, and one for a bool pin true, false, 1 or 0,
// wherever the patch gives it.
TEST(PatchReadingTest, PinValuesFollowOneRuleEverywhere) {
    const std::string gui = R"("modules": { "e": { "library": "L", "id": "Env" },
                                            "p": { "library": "L", "id": "Panel" } },)";
    const std::string steps = "takes a whole number";
    const std::string flag = "takes true or false (or 1 or 0)";
    expectRefusals({
        {"a starting value",
         R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000,
              "modules": { "e": { "library": "L", "id": "Env", "values": { "Steps": 2.5 } } } })",
         "P.json: /modules/e/values/Steps: pin \"Steps\" " + steps},
        {"a step of a source",
         patch(R"("sources": { "s": { "type": "steps", "steps": [[0, 3], [10, 2.5]] } },
                  "connections": [{ "from": "s", "to": "e.Steps" }])"),
         "P.json: /sources/s/steps/1/1: pin \"Steps\" " + steps},
        {"a constant of a voice", patch(R"("voices": { "count": 2, "notes": [],
                             "modules": { "v": { "library": "L", "id": "Env" } },
                             "sources": { "c": { "type": "constant", "value": [1, 2.5] } },
                             "connections": [{ "from": "c", "to": "v.Steps" }] })"),
         "P.json: /voices/sources/c/value/1: pin \"Steps\" " + steps},
        {"a GUI session step",
         R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000, )" + gui +
             R"( "session": { "module": "p", "actions": [{ "set": { "Choice": 2.5 } }] } })",
         "P.json: /session/actions/0/set/Choice: pin \"Choice\" " + steps},
        {"the initial value of steps into a bool pin",
         patch(R"("sources": { "s": { "type": "steps", "initial": 0.5, "steps": [] } },
                  "connections": [{ "from": "s", "to": "e.Wrap" }])"),
         "P.json: /sources/s/initial: pin \"Wrap\" " + flag},
        {"the level of gates into a bool pin",
         patch(R"("sources": { "g": { "type": "gates", "period": 10, "width": 5, "count": 2,
                                      "level": 2 } },
                  "connections": [{ "from": "g", "to": "e.Wrap" }])"),
         "P.json: /sources/g/level: pin \"Wrap\" " + flag},
    });
    // Whole numbers written as decimals, and 1 or 0 for a flag, are taken.
    const mphost::Patch taken = read(patch(R"("sources": {
        "s": { "type": "steps", "steps": [[0, 3.0], [10, 1]] },
        "b": { "type": "steps", "steps": [[0, 1], [10, 0]] } },
        "connections": [{ "from": "s", "to": "e.Steps" }, { "from": "b", "to": "e.Wrap" }])"));
    EXPECT_EQ(taken.connections.size(), 2u);
}

// A value outside a pin's declared range renders as it is, with a warning naming the place,
// the pin and the range; the same place in every voice is named once.
TEST(PatchReadingTest, ValuesOutsideTheirPinsRangesAreWarnedAbout) {
    const mphost::Patch p = read(R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000,
        "modules": { "e": { "library": "L", "id": "Env",
                            "values": { "Attack": 5, "Wrap": 1, "Level": 11 } } },
        "sources": { "s": { "type": "steps", "steps": [[0, 3], [10, 0]] } },
        "connections": [{ "from": "s", "to": "e.Steps" }],
        "voices": { "count": 4, "notes": [],
                    "modules": { "v": { "library": "L", "id": "Env",
                                        "values": { "Attack": -0.5 } } } } })");
    const std::string module = " is outside the range of \"Env\" pin ";
    const std::string asItIs = "; the module gets it as it is";
    EXPECT_EQ(p.warnings,
              (std::vector<std::string>{
                  "P.json: /modules/e/values/Attack: 5" + module + "\"Attack\", 0 to 1" + asItIs,
                  "P.json: /modules/e/values/Level: 11" + module + "\"Level\", up to 10" + asItIs,
                  "P.json: /voices/modules/v/values/Attack: -0.5" + module + "\"Attack\", 0 to 1" +
                      asItIs,
                  "P.json: /sources/s/steps/1/1: 0" + module + "\"Steps\", 1 to 16" + asItIs,
              }));
    EXPECT_DOUBLE_EQ(p.instances[0].values[0].second.number, 5);

    // Many such values: the first 20 are named, and the rest counted as not shown.
    std::string steps = "[0, 20]";
    for (int i = 1; i < 30; ++i)
        steps += ", [" + std::to_string(i) + ", 20]";
    const mphost::Patch many =
        read(patch(R"("sources": { "s": { "type": "steps", "steps": [)" + steps + R"(] } },
        "connections": [{ "from": "s", "to": "e.Steps" }])"));
    ASSERT_EQ(many.warnings.size(), 21u);
    EXPECT_EQ(many.warnings.back(), "P.json: more values outside their pins' ranges, not shown");
}

// The reworked checks keep their meaning: strings are no numbers, an oscillator's level is a
// pin and no value, overlapping notes are found among many.
TEST(PatchReadingTest, ReworkedChecksKeepTheirMeaning) {
    EXPECT_EQ(refusal(patch(R"("comment": "1e400 \" [[[[ {{{ 1e999")")), "accepted");
    EXPECT_EQ(refusal(R"({ "sampleRate": 48000, "blockLength": 64, "duration": 1000,
        "modules": { "e": { "library": "L", "id": "Env" }, "f": { "library": "L", "id": "Env" } },
        "sources": { "tone": { "type": "sine", "frequency": 100, "level": "f.Output" } },
        "connections": [{ "from": "tone", "to": "e.Attack" }] })"),
              "accepted");
    EXPECT_EQ(refusal(patch(R"("voices": { "count": 2, "notes": [
        { "voice": 0, "on": 0, "off": 10 }, { "voice": 1, "on": 5, "off": 20 },
        { "voice": 0, "on": 30, "off": 40 }, { "voice": 0, "on": 8, "off": 12 }] })")),
              "P.json: /voices/notes/3: the note overlaps another one of its voice");
}

// A WAV source's relative file is found beside the patch; an absolute one, in either
// platform's spelling, is read as it stands.
TEST(PatchReadingTest, AWavSourceIsFoundBesideThePatch) {
    struct Case {
        const char* file; // as the patch's JSON text has it
        const char* read;
    };
    std::vector<Case> cases = {{"a.wav", "songs/a.wav"},
                               {"sub/a.wav", "songs/sub/a.wav"},
                               {"/sounds/a.wav", "/sounds/a.wav"}};
#ifdef _WIN32
    cases.push_back({"C:\\\\sounds\\\\a.wav", "C:\\sounds\\a.wav"}); // as JSON, as read
    cases.push_back({"C:/sounds/a.wav", "C:/sounds/a.wav"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        filesRead.clear();
        mphost::parsePatch(patch(R"("sources": { "w": { "type": "wav", "file": ")" +
                                 std::string(c.file) + "\" } }"),
                           "songs/P.json", pinsOf, readWav);
        EXPECT_EQ(filesRead, std::vector<std::string>{c.read});
    }
}

// The file itself: what is not a patch file is refused by name.
TEST(PatchReadingTest, WhatIsNoPatchFileIsRefusedByName) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::absolute("patch_reading_test");
    fs::remove_all(folder);
    fs::create_directories(folder / "folder.json");
    std::ofstream(folder / "empty.json").flush();
    std::ofstream(folder / "large.json") << std::string((8 << 20) + 1, ' ');
    auto refusalOf = [&](const std::string& name) -> std::string {
        const std::string path = (folder / name).string();
        try {
            mphost::readPatch(path, pinsOf, readWav);
        } catch (const mphost::PatchError& e) {
            const std::string what = e.what();
            return what.rfind(path, 0) == 0 ? what.substr(path.size()) : what;
        }
        return "accepted";
    };
    EXPECT_EQ(refusalOf("folder.json"), ": a folder, not a patch file");
    EXPECT_EQ(refusalOf("empty.json"), ": an empty file, not a patch");
    EXPECT_EQ(refusalOf("large.json"), ": larger than a patch file may be, 8 MiB");
    EXPECT_EQ(refusalOf("missing.json"), ": no such file");
#ifndef _WIN32
    // A device without end is read as far as the limit, no further.
    EXPECT_EQ(refusalOf("/dev/zero"), ": larger than a patch file may be, 8 MiB");
#endif
    fs::remove_all(folder);
}

} // namespace
