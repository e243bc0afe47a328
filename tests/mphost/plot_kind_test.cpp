// How the plot groups probes into panels: the kind a patch names, else one guessed from what
// the probe reads.
#include "files/wav_file.h"
#include "patch/pin_catalogue.h"
#include "render/plot.h"
#include "support/test_support.h"

#include <map>
#include <string>

using mphost::cli::probeKind;

namespace {

// Parses one small patch held in the test and compares the kind probeKind gives each of its probes
// with a table keyed by probe name. Nothing is rendered, so the answer comes from the parsed patch
// and the probe alone.
TEST(PlotKindTest, AProbeIsDrawnAsWhatItReads) {
    // The probes cover module output pins, a source of each type used here, a list of two signals,
    // and a source read under a second name that plot.kinds overrides.
    const mphost::Patch patch = mphost::parsePatch(
        R"({ "sampleRate": 44100, "blockLength": 64, "duration": 1000,
             "modules": { "span": { "library": "Gatespan", "id": "XLQ_Gatespan" },
                          "hush": { "library": "Hushgate", "id": "KVD Hushgate" } },
             "sources": { "hits": { "type": "triggers", "period": 100, "count": 3 },
                          "pulses": { "type": "gates", "period": 100, "width": 50, "count": 3,
                                      "level": 0.5 },
                          "steps": { "type": "steps", "steps": [[10, 1], [20, 2]] },
                          "ramp": { "type": "ramps", "points": [[0, 0], [100, 1]] },
                          "tone": { "type": "sine", "frequency": 440 } },
             "connections": [{ "from": "hits", "to": "span.Trigger" },
                             { "from": "tone", "to": "hush.Input1" }],
             "probes": { "gate": "span.Gate", "active": "hush.VoiceActive", "out": "hush.Output",
                         "hits": "hits", "pulses": "pulses", "steps": "steps", "ramp": "ramp",
                         "tone": "tone", "mixed": ["span.Gate", "tone"], "named": "tone" },
             "plot": { "kinds": { "named": "control" } } })",
        "kinds.json", mphost::descriptionCatalogue("plugins", MP_SOURCE_DIR "/descriptions"),
        mphost::readWav);
    // "tone" and "named" read the same sine, so only the entry in plot.kinds makes the second one
    // control. "mixed" joins a gate pin with the sine and counts as audio.
    const std::map<std::string, std::string> expected = {
        {"gate", "gate"},   {"active", "gate"},   {"out", "audio"},    {"hits", "gate"},
        {"pulses", "gate"}, {"steps", "control"}, {"ramp", "control"}, {"tone", "audio"},
        {"mixed", "audio"}, {"named", "control"}};
    // A probe added to the patch needs a row in the table, as at() throws for a name it lacks; a
    // row without a probe goes unnoticed.
    for (const mphost::Probe& probe : patch.probes)
        EXPECT_EQ(probeKind(patch, probe), expected.at(probe.name)) << probe.name;
}

} // namespace
