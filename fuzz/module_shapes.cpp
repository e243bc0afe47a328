// The pins of the four audio modules, their tame ranges (those of their descriptions), and what
// each promises about its output values.
#include "audio_harness.h"

#include "adsr.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"

#include <cmath>
#include <set>

namespace mpfuzz {
namespace {

using namespace gmpi;
using fourstage::Adsr;

const Range unit{true, 0.0f, 1.0f};
const Range unbounded{};

std::string outside(const char* what, int32_t pin, int32_t sample, float value) {
    return std::string(what) + ": output " + std::to_string(pin) + " is " + std::to_string(value) +
           " at sample " + std::to_string(sample);
}

// Every target of the ADSR lies in 0 to 1 and so does its overall level: so does the output.
// A ramp adds its increment sample by sample, and each addition rounds by at most half a unit
// in the last place, 2^-24 below 2: after k moving samples it may pass the target by k times
// that before the ramp's last sample puts it on the target.
class AdsrPromise : public Promise {
    std::string check(const BlockView& block) override {
        const float* out = block.buffer(Adsr::Output);
        for (int32_t s = 0; s < block.count; ++s) {
            moving = out[s] == last ? 0 : moving + 1;
            last = out[s];
            const double drift = 1e-4 + double(moving) * 0x1p-24;
            if (!(out[s] >= -drift && out[s] <= 1.0 + drift))
                return outside("beyond the targets", Adsr::Output, s, out[s]);
        }
        return {};
    }
    float last = 0.0f;
    int64_t moving = 0; // samples in a row that changed the output
};

// The output is a plain gate, compared exactly: 0.99999 already breaks the promise, and a NaN,
// unequal to both levels, does too.
class GatespanPromise : public Promise {
    std::string check(const BlockView& block) override {
        const float* out = block.buffer(Gatespan::Output);
        for (int32_t s = 0; s < block.count; ++s)
            if (out[s] != 0.0f && out[s] != 1.0f)
                return outside("neither 0 nor 1", Gatespan::Output, s, out[s]);
        return {};
    }
};

// The offset is always one of the steps' offsets, the level -0.5 or 0.5.
class BivoxPromise : public Promise {
    // Learns the offsets the module may put out from the step values it is given. A value of 13
    // becomes 12 * 0.008333334, about 0.1; values below 1 add nothing.
    void took(int32_t pinId, int32_t value) override {
        // The lower bound on value also keeps value - 1 from overflowing at INT32_MIN. The product
        // is taken in double and rounded to float once; check looks it up exactly, so another
        // rounding could miss.
        if (pinId >= Bivox::Step1Offset && pinId <= Bivox::Step8Offset && value >= 1)
            offsets.insert(float(double(value - 1) * double(0.008333334f)));
    }
    std::string check(const BlockView& block) override {
        const float* offset = block.buffer(Bivox::OffsetOut);
        const float* level = block.buffer(Bivox::LevelOut);
        for (int32_t s = 0; s < block.count; ++s) {
            if (offsets.count(offset[s]) == 0)
                return outside("not a step's offset", Bivox::OffsetOut, s, offset[s]);
            if (level[s] != -0.5f && level[s] != 0.5f)
                return outside("not a step's level", Bivox::LevelOut, s, level[s]);
        }
        return {};
    }
    // Starts with 0, so an offset of 0 is accepted before any step value arrives. Entries are
    // never removed: an offset from a step's earlier value stays valid after the step changes.
    std::set<float> offsets{0.0f};
};

// A fade only lowers: never louder than the input at the same sample.
class HushgatePromise : public Promise {
    std::string check(const BlockView& block) override {
        const float* in = block.buffer(Hushgate::PinInput1);
        const float* out = block.buffer(Hushgate::PinOutput);
        // Negated for NaN's sake, as in the ADSR check. There is no tolerance: equal magnitude
        // passes, and where the input is 0 the output must be 0 as well.
        for (int32_t s = 0; s < block.count; ++s)
            if (!(std::fabs(out[s]) <= std::fabs(in[s])))
                return outside("louder than the input", Hushgate::PinOutput, s, out[s]);
        return {};
    }
};

// Wraps the making of a promise in a function, so each call yields a fresh object. BivoxPromise
// gathers state, and sharing one object would let offsets from one run excuse another.
template <typename P> std::function<std::unique_ptr<Promise>()> promiseOf() {
    return [] { return std::make_unique<P>(); };
}

} // namespace

const AudioModuleShape& fourstageShape() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid; the other shapes do likewise.
    static const AudioModuleShape shape{"Fourstage",
                                        u"Kolvandra ADSR",
                                        {{Adsr::Trigger, unbounded},
                                         {Adsr::Gate, unbounded},
                                         {Adsr::Attack, unit},
                                         {Adsr::Decay, unit},
                                         {Adsr::Sustain, unit},
                                         {Adsr::Release, unit},
                                         {Adsr::OverallLevel, unit}},
                                        {Adsr::Output},
                                        {{Adsr::Reset, DatatypeFloat, INT32_MIN, INT32_MAX, unit}},
                                        {},
                                        promiseOf<AdsrPromise>()};
    return shape;
}

const AudioModuleShape& gatespanShape() {
    static const AudioModuleShape shape{"Gatespan",
                                        u"XLQ_Gatespan",
                                        {{Gatespan::Trigger, unbounded},
                                         {Gatespan::Time1, unit},
                                         {Gatespan::Time2, unit},
                                         {Gatespan::Time3, unit}},
                                        {Gatespan::Output},
                                        {},
                                        {},
                                        promiseOf<GatespanPromise>()};
    return shape;
}

const AudioModuleShape& bivoxShape() {
    // A lambda builds the shape once, since the step pins are added in a loop and the shape is
    // const afterwards.
    static const AudioModuleShape shape = [] {
        AudioModuleShape s{"Bivox",
                           u"XLQ_Bivox",
                           {{Bivox::Trigger, unbounded},
                            {Bivox::Rate, unbounded},
                            {Bivox::Swing, {true, -1.0f, 1.0f}}},
                           {Bivox::OffsetOut, Bivox::LevelOut},
                           {{Bivox::LastStep, DatatypeInt, 0, 7, {}},
                            {Bivox::LoopStart, DatatypeInt, 0, 7, {}},
                            {Bivox::HoldStep, DatatypeInt, 0, 8, {}},
                            {Bivox::AltCodeOffset, DatatypeInt, INT32_MIN, INT32_MAX, {}}},
                           {Bivox::CodeOut},
                           promiseOf<BivoxPromise>()};
        for (int32_t k = 0; k < Bivox::stepCount; ++k) {
            // Relies on consecutive pin ids within the offsets and within the modes. The top
            // offset value 121 stands for 120 * 0.008333334, about 1.
            s.controlInputs.push_back({Bivox::Step1Offset + k, DatatypeInt, 0, 121, {}});
            s.controlInputs.push_back({Bivox::Step1Mode + k, DatatypeInt, 0, 5, {}});
        }
        return s;
    }();
    return shape;
}

const AudioModuleShape& hushgateShape() {
    static const AudioModuleShape shape{
        "Hushgate",
        u"KVD Hushgate",
        {{Hushgate::PinInput1, unbounded}},
        {Hushgate::PinOutput},
        {{Hushgate::PinVoiceActive, DatatypeFloat, INT32_MIN, INT32_MAX, unbounded},
         {Hushgate::PinLegacyMode, DatatypeBool, INT32_MIN, INT32_MAX, {}}},
        {},
        promiseOf<HushgatePromise>()};
    return shape;
}

} // namespace mpfuzz
