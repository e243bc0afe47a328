// Gatespan's sample routine as it was before it found edges and time changes four samples at a
// time and filled the stretches between them, side by side with the library's.
#include "gatespan.h"
#include "support/differential_support.h"

#include <cmath>
#include <limits>

namespace {
namespace reference {

using namespace gmpi;

class Gatespan : public gmpi::MpBase {
public:
    enum Pin { Trigger, Time1, Time2, Time3, Output, PinCount };

    explicit Gatespan(gmpi::IMpUnknown* host);

    // Closes the gate and makes the first processed sample compute the length.
    int32_t MP_STDCALL open() override;
    // The module's one sub-process: edge, output, time inputs and count, sample by sample.
    void generateGate(int32_t startPos, int32_t frameCount);

private:
    void computeGateLength();

    gmpi::MpAudioInPin trigger, time1, time2, time3;
    gmpi::MpAudioOutPin output;

    float gateLevel = 0.0f; // what the output carries now: 1.0 open, 0.0 closed
    // open leaves it, so a trigger already high on the first sample starts a gate there.
    float lastTrigger = 0.0f;
    float lastTime1 = -1.0f, lastTime2 = -1.0f, lastTime3 = -1.0f; // gateLength's times
    float totalTime = 0.0f;                                        // seconds
    int32_t gateLength = 0;  // samples; at least 1 once computed
    int32_t gateCounter = 0; // samples since the gate started; rests at gateLength
};

// Rounding an overlong time to single precision gives infinity, which the length then catches.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE 754 single precision");

namespace {

// T(v) = 10^(v * 10.0 * 0.4 - 3.0) s, the exponent formed in double from the single-precision
// constants and not rounded before the power.
double timeOf(float value) {
    return std::pow(10.0, double(value) * 10.0 * double(0.4f) - 3.0);
}

} // namespace

Gatespan::Gatespan(gmpi::IMpUnknown* host) : MpBase(host) {
    registerPin(Trigger, trigger);
    registerPin(Time1, time1);
    registerPin(Time2, time2);
    registerPin(Time3, time3);
    registerPin(Output, output);
    selectSubProcess(&Gatespan::generateGate);
    // The output streams all the time; the routine runs on every sample of every block.
    allowSleep(false);
}

int32_t Gatespan::open() {
    gateLevel = 0.0f;
    gateLength = 0;
    gateCounter = 0;
    // So the first processed sample computes the length; time inputs at -1.0 itself would
    // give a gate of 1 sample, as a length of 0 does.
    lastTime1 = lastTime2 = lastTime3 = -1.0f;
    totalTime = 0.0f;
    return gmpi::Ok;
}

void Gatespan::generateGate(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer();
    const float* t1 = time1.getBuffer();
    const float* t2 = time2.getBuffer();
    const float* t3 = time3.getBuffer();
    float* out = output.getBuffer();
    for (int32_t i = startPos; i < startPos + frameCount; ++i) {
        // Edge: Trigger rises above 0 from a low value (at or below 0, or NaN, which counts
        // as low); a restart writes one 0.0.
        if (in[i] > 0.0f && !(lastTrigger > 0.0f)) {
            gateCounter = 0;
            out[i] = gateLevel == 1.0f ? 0.0f : 1.0f;
            gateLevel = 1.0f;
        } else {
            out[i] = gateLevel;
        }
        lastTrigger = in[i];

        // Exact comparison: a changed time, also mid-gate, applies from this sample on; a NaN
        // differs from itself and recomputes on every sample.
        if (t1[i] != lastTime1 || t2[i] != lastTime2 || t3[i] != lastTime3) {
            lastTime1 = t1[i];
            lastTime2 = t2[i];
            lastTime3 = t3[i];
            computeGateLength();
        }

        // The count stops at the length, also at the longest one, INT32_MAX, and a length
        // lowered below it closes the gate at once.
        if (gateCounter >= gateLength - 1) {
            gateLevel = 0.0f;
            gateCounter = gateLength;
        } else {
            ++gateCounter;
        }
    }
}

// totalTime = (T(time1) + T(time2)) + T(time3), with T(time1) and both sums rounded to single
// precision; gateLength = trunc(totalTime * rate) in double, at least 1.
void Gatespan::computeGateLength() {
    const float first = float(timeOf(lastTime1));
    const float firstTwo = float(double(first) + timeOf(lastTime2));
    totalTime = float(double(firstTwo) + timeOf(lastTime3));
    float sampleRate = 0.0f;
    getHost()->querySampleRate(&sampleRate);
    const double samples = double(totalTime) * double(sampleRate);
    // Only [1, 2^31) converts to int32; a NaN, infinite, negative or overlong product, like
    // one below 1, is a gate of 1 sample.
    gateLength = samples >= 1.0 && samples < 2147483648.0 ? int32_t(samples) : 1;
}

} // namespace reference

TEST(GatespanDifferential, WritesTheBitsAndMakesTheCallsOfTheSampleBySampleRoutine) {
    differential::Module module{"Gatespan",
                                u"XLQ_Gatespan",
                                {{Gatespan::Trigger, true},
                                 {Gatespan::Time1, false, -0.6f, 0.1f, true},
                                 {Gatespan::Time2, false, -0.6f, 0.1f, true},
                                 {Gatespan::Time3, false, -0.6f, 0.1f, true}},
                                {Gatespan::Output},
                                {},
                                {48000.0f, 44100.0f, 8000.0f},
                                [](mphost::HostObject& host) -> gmpi::IMpPlugin* {
                                    return new reference::Gatespan(host.unknown());
                                }};
    differential::Runner(module).run(1, 200);
}

// The output a few samples before or after the start of an input's samples in one buffer: each
// output sample is read back as a later input sample, or overwrites one already read. With a
// trigger that streams and with one that holds, against every input in turn.
TEST(GatespanDifferential, AnOutputPartlyOnAnInputAsTheSampleBySampleRoutine) {
    constexpr int32_t blockLength = 256, margin = 80;
    LoadedLibrary loaded("Gatespan");
    mphost::HostSettings settings;
    settings.blockLength = blockLength;
    for (int32_t input : {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time3})
        for (int32_t offset : {-70, -16, -5, -1, 1, 3, 4, 15, 16, 63, 70})
            for (bool streams : {true, false}) {
                std::vector<float> storage[2];
                for (int32_t side = 0; side < 2; ++side) {
                    mphost::HostObject host(settings);
                    gmpi::IMpPlugin* plugin =
                        side == 0 ? new reference::Gatespan(host.unknown())
                                  : loaded.create<gmpi::IMpPlugin>(u"XLQ_Gatespan",
                                                                   gmpi::SubTypeAudio, host);
                    if (side == 0) plugin->addRef();
                    ASSERT_NE(plugin, nullptr);
                    // Each input in a stretch of its own; the output inside the chosen one's.
                    std::vector<float>& all = storage[side];
                    all.assign(size_t(4 * (blockLength + 2 * margin)), 0.0f);
                    float* buffers[Gatespan::PinCount];
                    for (int32_t id = 0; id < 4; ++id)
                        buffers[id] = all.data() + id * (blockLength + 2 * margin) + margin;
                    buffers[Gatespan::Output] = buffers[input] + offset;
                    plugin->open();
                    for (int32_t id = 0; id < Gatespan::PinCount; ++id)
                        plugin->assignBuffer(id, buffers[id]);
                    for (int32_t block = 0; block < 3; ++block) {
                        for (int32_t i = 0; i < blockLength; ++i) {
                            const bool high = streams ? (i + 7 * block) % 23 < 5 : block == 1;
                            buffers[Gatespan::Trigger][i] = high ? 1.0f : 0.0f;
                            for (int32_t id : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
                                buffers[id][i] = -0.3f;
                        }
                        gmpi::HostEvent start{};
                        start.type = block == 0 ? gmpi::GraphStart : gmpi::StreamStart;
                        start.pinId = block == 0 ? -1 : Gatespan::Trigger;
                        plugin->process(blockLength, block == 0 || streams ? &start : nullptr);
                    }
                    plugin->release();
                }
                for (size_t i = 0; i < storage[0].size(); ++i)
                    ASSERT_EQ(differential::bitsOf(storage[0][i]),
                              differential::bitsOf(storage[1][i]))
                        << "input " << input << ", offset " << offset << ", streams " << streams
                        << ", sample " << i;
            }
}

} // namespace
