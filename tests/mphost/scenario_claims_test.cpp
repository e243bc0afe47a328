// What each scenario of scenarios/ claims to show, held on its probes as the patch runner
// renders them with the real module libraries: the same samples `mphost render` writes.
#include "files/wav_file.h"
#include "patch/pin_catalogue.h"
#include "run/patch_runner.h"
#include "support/rendered_patch.h"
#include "support/test_support.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// A scenario of scenarios/ run whole.
struct Scenario : mptest::RenderedPatch {
    explicit Scenario(const std::string& name)
        : RenderedPatch(mphost::readPatch(
              MP_SOURCE_DIR "/scenarios/" + name + ".json",
              mphost::descriptionCatalogue("plugins", MP_SOURCE_DIR "/descriptions"),
              mphost::readWav)) {}
    int64_t samples(double ms) const { return int64_t(std::lround(ms * patch.sampleRate / 1000)); }
};

// The samples at which the signal changes value.
std::vector<int64_t> changes(const std::vector<float>& samples) {
    std::vector<int64_t> at;
    for (size_t k = 1; k < samples.size(); ++k)
        if (samples[k] != samples[k - 1]) at.push_back(int64_t(k));
    return at;
}

// The lengths of the stretches above 0 that start and end within the render.
std::vector<int64_t> wholeGates(const std::vector<float>& samples) {
    std::vector<int64_t> lengths;
    int64_t start = -1;
    for (size_t k = 0; k < samples.size(); ++k) {
        const bool open = samples[k] > 0;
        if (open && start < 0 && k > 0) start = int64_t(k);
        if (!open && start >= 0) lengths.push_back(int64_t(k) - start), start = -1;
    }
    return lengths;
}

TEST(ScenarioClaims, AdsrSecondNoteIsReleasedDuringItsDecay) {
    const Scenario s("adsr_tone");
    const std::vector<float>& gate = s.probe("gate");
    const std::vector<float>& envelope = s.probe("envelope");
    const std::vector<int64_t> edges = changes(gate);
    ASSERT_EQ(edges.size(), 4u); // two notes: on, off, on, off
    const int64_t release = edges[3];
    const float sustain = 0.4f;
    // The level still falls towards the sustain level, and is above it, when the note ends.
    EXPECT_GT(envelope[size_t(release - 1)], sustain + 0.01f);
    EXPECT_LT(envelope[size_t(release - 1)], envelope[size_t(release - 50)]);
    // Its peak came after the note's start: the attack was over, the decay under way.
    const auto peak = std::max_element(envelope.begin() + edges[2], envelope.begin() + release);
    EXPECT_LT(peak - envelope.begin(), release - 50);
    // The first note did reach its sustain level and held it.
    EXPECT_NEAR(envelope[size_t(edges[1] - 1)], sustain, 1e-4);
    // The tone is shaped by that envelope.
    const std::vector<float>& output = s.probe("output");
    float loudest = 0;
    for (int64_t k = release - s.samples(10); k < release; ++k)
        loudest = std::max(loudest, std::fabs(output[size_t(k)]));
    EXPECT_GT(loudest, sustain + 0.01f);
}

TEST(ScenarioClaims, GatespanShowsAWholeGateOfEachLength) {
    const Scenario s("gatespan_times");
    const struct {
        const char* probe;
        double ms;
    } settings[] = {{"short", 12}, {"medium", 102}, {"long", 300}};
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.probe);
        const std::vector<int64_t> gates = wholeGates(s.probe(setting.probe));
        ASSERT_FALSE(gates.empty());
        const int64_t exact = s.samples(setting.ms);
        EXPECT_NE(std::find_if(gates.begin(), gates.end(),
                               [&](int64_t length) { return std::llabs(length - exact) <= 1; }),
                  gates.end())
            << "no gate of " << exact << " samples; the longest is "
            << *std::max_element(gates.begin(), gates.end());
    }
}

TEST(ScenarioClaims, HushgateLegacyAndPlainDifferInTheZoom) {
    const Scenario s("hushgate_mute");
    ASSERT_GE(s.patch.zoomFrom, 0);
    const std::vector<float>& plain = s.probe("plain");
    const std::vector<float>& legacy = s.probe("legacy");
    int differing = 0;
    for (int64_t k = s.patch.zoomFrom; k < s.patch.zoomTo; ++k)
        differing += plain[size_t(k)] != legacy[size_t(k)];
    EXPECT_EQ(differing, 3); // legacy mode's three silent samples
}

TEST(ScenarioClaims, BivoxSwingGivesItsLongShortRatio) {
    const Scenario s("bivox_swing");
    const struct {
        const char* probe;
        double ratio; // long step over short: (1 + s) / (1 - s), s = swing × 0.999
    } ornaments[] = {{"offset straight", 1.0}, {"offset swung", 1.5994 / 0.4006}};
    for (const auto& ornament : ornaments) {
        SCOPED_TRACE(ornament.probe);
        const std::vector<int64_t> at = changes(s.probe(ornament.probe));
        ASSERT_GE(at.size(), 6u);
        // Whole steps alternate long and short, from the first change on.
        for (size_t k = 2; k + 1 < at.size(); k += 2) {
            const double first = double(at[k - 1] - at[k - 2]), second = double(at[k] - at[k - 1]);
            const double ratio = std::max(first, second) / std::min(first, second);
            EXPECT_NEAR(ratio, ornament.ratio, 0.01 * ornament.ratio) << "steps at " << at[k - 1];
        }
    }
}

TEST(ScenarioClaims, Poly16SilentVoicesSleepThroughTheRender) {
    const Scenario s("poly16");
    size_t silent = 0;
    for (size_t i = 0; i < s.patch.instances.size(); ++i) {
        const std::string& name = s.patch.instances[i].name;
        const int voice = std::stoi(name.substr(name.find('[') + 1));
        if (voice < 6) continue;
        ++silent;
        SCOPED_TRACE(name);
        // Called once, in the first block, where every module starts and asks for sleep.
        EXPECT_EQ(std::count(s.asleep[i].begin(), s.asleep[i].end(), false), 1);
        EXPECT_TRUE(s.asleep[i][0] == false && s.asleep[i][1]);
        EXPECT_EQ(s.runner.stats(i).samplesProcessed, s.patch.blockLength);
    }
    EXPECT_EQ(silent, 40u); // ten voices of four modules
}

} // namespace
