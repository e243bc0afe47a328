// Bivox: an eight-step ornament sequencer with a swing clock. For the step being output it
// writes an offset and a level (-0.5 or +0.5) at audio rate and sends an integer code to the
// host whenever the code changes. A trigger restarts the ornament at step index 0; a hold
// freezes the outputs on one step while the clock runs on.
#pragma once

#include "mp_pin.h"
#include "mp_samples.h"

#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

class Bivox : public gmpi::MpBase {
public:
    enum Pin {
        Trigger,
        Rate,
        Swing,
        LastStep,
        LoopStart,
        HoldStep,
        AltCodeOffset,
        Step1Offset,
        Step2Offset,
        Step3Offset,
        Step4Offset,
        Step5Offset,
        Step6Offset,
        Step7Offset,
        Step8Offset,
        Step1Mode,
        Step2Mode,
        Step3Mode,
        Step4Mode,
        Step5Mode,
        Step6Mode,
        Step7Mode,
        Step8Mode,
        OffsetOut,
        CodeOut,
        LevelOut,
        PinCount
    };
    static constexpr int32_t stepCount = 8;

    explicit Bivox(gmpi::IMpUnknown* host);

    // Resets every state field, the raw step values included; sends nothing.
    int32_t MP_STDCALL open() override;
    // [audio thread] Refreshes the outputs at the events' position where the pins' news changed
    // what they show.
    void onPinsUpdated() override;

    // The step clock, for every sample of every block: generateSamples while Trigger, Rate or
    // Swing streams, generateSteady while none of them does.
    void generateSamples(int32_t startPos, int32_t frameCount);
    void generateSteady(int32_t startPos, int32_t frameCount);

    // The clock's position and the offset table, as a check from outside sees them.
    struct Snapshot {
        float phase;
        int32_t lastStep, loopStart, currentStep, holdIndex;
        float stepOffset[stepCount];
    };
    Snapshot snapshot() const;

    // The phase's way up through its binades below 1, for one increment under one rounding
    // mode, in integers: within a binade the bit pattern steps by one delta, so the steps to
    // the binade's edge are a quotient, and the addition across the edge rounds to half a sum
    // of the last pattern and a constant. Made binade by binade as the phase first comes to
    // each; a binade where the additions tie, or the phase holds, has none (delta 0).
    class BinadeWalk {
    public:
        struct Binade {
            uint64_t key = 0;   // the increment's bits and the rounding mode above them
            uint32_t index = 0; // the exponent, 1 to 126; 0 for none made
            uint32_t delta = 0; // the pattern's step; 0 for no way through
            uint32_t top = 0;   // the binade's highest pattern
            // floor(room / delta) = (room × magic) >> shift for every room below 2^24.
            uint32_t magic = 0;
            uint32_t shift = 0;
            uint32_t cross = 0; // see crossing
            // The steps from the pattern `bits` that stay in the binade.
            int32_t steps(uint32_t bits) const {
                return int32_t((uint64_t(top - bits) * magic) >> shift);
            }
            // The pattern of the addition that crosses into the next binade after `steps`
            // steps from `bits`; bits + cross goes on beside the quotient.
            uint32_t crossing(uint32_t bits, int32_t steps) const {
                return ((bits + cross) + uint32_t(steps) * delta) >> 1;
            }
        };
        // The binade of the positive pattern `bits` for the key, made if need be; nullptr
        // where the phase takes it by additions. The phase rises into the binade after the one
        // it left, so that `guess`, that one, is read before bits is known, and used if it is
        // bits' own.
        const Binade* at(uint32_t bits, uint64_t key, const Binade* guess) {
            // Hidden from the compiler, which would otherwise address it by bits' exponent once
            // it knows the two equal.
            asm("" : "+r"(guess));
            const uint32_t index = bits >> 23;
            if (__builtin_expect(index == guess->index && guess->key == key, 1))
                return guess->delta != 0 ? guess : nullptr;
            if (index - 1 >= 126) return nullptr;
            Binade& binade = binades[index];
            if (binade.key != key) make(binade, index, key);
            return binade.delta != 0 ? &binade : nullptr;
        }
        // No binade's: a guess that holds for none.
        const Binade* none() const { return &binades[0]; }
        static uint64_t keyOf(float increment, uint32_t rounding) {
            return uint64_t(rounding) << 32 | gmpi::bitsOfSample(increment);
        }

    private:
        // The binade of exponent `index` (patterns spaced 2^(index - 150) apart) for the increment
        // and the rounding mode of the key. The increment is whole + rest / 2^k spacings; a
        // binade's delta is whole rounded by the mode. An addition from its last pattern, base + n
        // (base the binade's first pattern), crosses to base + (2^23 + n + whole + c) / 2, the next
        // binade's spacing being twice this one's, with c of 0 (down, toward zero), 1 (nearest) or
        // 2 (up, 1 for no rest): the sum halved rounds as the addition does. That is (last + 2^23 +
        // base + whole + c) / 2, every sum below 2^32. Nearest ties within the binade where the
        // rest is half a spacing, and at the crossing where there is none: those binades are left
        // to the additions, and so are those where the phase holds.
        static void make(Binade& binade, uint32_t index, uint64_t key) {
            binade = Binade();
            binade.key = key;
            binade.index = index;
            const uint32_t increment = uint32_t(key), rounding = uint32_t(key >> 32);
            // A positive normal increment below the binade's lowest value (the sign bit counts in
            // the exponent here).
            const uint32_t exponent = increment >> 23;
            if (exponent == 0 || exponent >= index) return;
            // Past 25 the whole is 0 and the rest below half alike.
            const uint32_t k = std::min(index - exponent, 25u);
            const uint32_t significand = (increment & 0x7FFFFFu) | 0x800000u;
            const uint32_t whole = significand >> k, rest = significand & ((1u << k) - 1);
            const uint32_t half = 1u << (k - 1);
            uint32_t delta = whole, c = 0;
            if (rounding == _MM_ROUND_NEAREST) {
                if (rest == 0 || rest == half) return;
                delta += rest > half ? 1 : 0;
                c = 1;
            } else if (rounding == _MM_ROUND_UP) {
                delta += rest != 0 ? 1 : 0;
                c = rest != 0 ? 2 : 1;
            }
            if (delta == 0) return;
            // Granlund and Montgomery: exact for every room below 2^24 with delta below 2^l.
            const uint32_t l = delta > 1 ? 32 - uint32_t(__builtin_clz(delta - 1)) : 0;
            binade.shift = 24 + l;
            binade.magic = uint32_t(((uint64_t(1) << binade.shift) + delta - 1) / delta);
            binade.delta = delta;
            binade.top = index << 23 | 0x7FFFFFu;
            binade.cross = 0x800000u + (index << 23) + whole + c;
        }
        // By exponent, 1 to 126; the first and the last only guesses, never made.
        Binade binades[128];
    };

    // The running step's phase, sample by sample from where it was planned: patterns in
    // segments, each a first pattern and the delta of the ones after it, up to the sample that
    // ends the step, or as far as its segments go. A call inside it only counts its samples
    // down; the phase comes from the segments where it is wanted.
    struct StepPlan {
        struct Segment {
            int32_t from;   // the additions before the first pattern
            uint32_t bits;  // the first pattern
            uint32_t delta; // the step of the patterns after it
        };
        // The most samples planned at once; far beyond any step that ends.
        static constexpr int32_t longest = std::numeric_limits<int32_t>::max() / 2;
        static constexpr int32_t capacity = 48;
        Segment segments[capacity]{};
        int32_t count = 1;
        int32_t length = 0;   // the additions planned that leave the step running
        int32_t left = 0;     // those of them still to come
        bool ends = false;    // whether the addition after them ends the step
        uint32_t endBits = 0; // its pattern
        uint32_t mode = ~0u;  // the controls it holds under; none at first
        // The pattern after `done` of the planned additions, 0 to length.
        uint32_t bitsAt(int32_t done) const {
            int32_t i = count - 1;
            while (segments[i].from > done)
                --i;
            return segments[i].bits + uint32_t(done - segments[i].from) * segments[i].delta;
        }
        uint32_t bitsNow() const { return bitsAt(length - left); }
        // An empty plan at the pattern `bits`, which holds under no mode.
        void restart(uint32_t bits) {
            segments[0] = {0, bits, 0};
            count = 1;
            length = left = 0;
            ends = false;
            mode = ~0u;
        }
    };

private:
    static constexpr float lowLevel = -0.5f;
    static constexpr float highLevel = 0.5f;
    // Differs from every Rate and Swing sample the host is likely to send, so that the first
    // sample after open computes the increments.
    static constexpr float unsetInput = -777.6580810546875f;

    // [audio thread] The pins' handlers, each taking its own pin's news at once: by then every
    // pin of the position holds its new value. Each works from its pin's value alone, so that an
    // event that brings none changes nothing, and a value sent twice ends as sent once. Those
    // whose news changes what the outputs show leave them stale for onPinsUpdated.
    void takeLoop(const gmpi::HostEvent* event); // LastStep and LoopStart
    void takeHold(const gmpi::HostEvent* event);
    void takeAltCodeOffset(const gmpi::HostEvent* event);
    void takeStepOffset(const gmpi::HostEvent* event);
    void takeStepMode(const gmpi::HostEvent* event);
    void takeStreaming(const gmpi::HostEvent* event); // Trigger, Rate and Swing
    // CodeOut holds the code it sent: a value the host writes into it is answered at the update
    // with the code of the step shown.
    void takeWrittenCode(const gmpi::HostEvent* event);
    // k = 1 to 8: stores a raw value and rebuilds the table it feeds.
    void setStepOffset(int32_t k, int32_t value);
    void setStepMode(int32_t k, int32_t value);
    void rebuildOffsets();
    void rebuildModes();
    // Shows the output step (the held one, else the running one); CodeOut sends its code at
    // position (the events' when negative) if it changed. The outputs are no longer stale.
    void refreshOutputs(int32_t position);
    void updateIncrements(float rate, float swing);
    // The clock alone over the samples from `from` to before `end`: no trigger, the increments
    // as they are.
    void runClock(int32_t from, int32_t end);
    // The same where the plan runs out or no longer holds.
    void runSteps(int32_t from, int32_t end);
    // The running step's plan from the pattern `bits`, under `mode`; the fill's stretches go
    // between its binades.
    template <class Fill> void planStep(uint32_t bits, uint32_t mode, Fill& fill);
    // The rounding and the denormal controls, which every plan is made under.
    static uint32_t controlMode() {
        return _mm_getcsr() & (_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | _MM_DENORMALS_ZERO_MASK);
    }
    // The trigger and the increments at sample p.
    void takeNews(int32_t p);
    // generateSteady's range after an audio input's event: generateSamples if there is news at
    // its first sample.
    void generateAfterNews(int32_t startPos, int32_t frameCount);
    void selectClock();

    gmpi::MpAudioInPin trigger;
    gmpi::MpAudioInPin rate;
    gmpi::MpAudioInPin swing;
    gmpi::MpIntInPin lastStepPin;
    gmpi::MpIntInPin loopStartPin;
    gmpi::MpIntInPin holdStepPin;
    gmpi::MpIntInPin altCodeOffsetPin;
    gmpi::MpIntInPin stepOffsetPins[stepCount];
    gmpi::MpIntInPin stepModePins[stepCount];
    gmpi::MpAudioOutPin offsetOut;
    gmpi::MpIntOutPin codeOut;
    gmpi::MpAudioOutPin levelOut;

    // The state, as open sets it. Step indices are 0-based and always within 0 to 7.
    int32_t lastStep{0};
    int32_t loopStart{0};
    int32_t holdIndex{-1}; // -1: no hold
    int32_t currentStep{0};
    float oddIncrement{0.0f};
    float evenIncrement{0.0f};
    // Below these phases the clock adds one sample at a time (see runSteps); from the
    // increments.
    float oddBelow{-std::numeric_limits<float>::infinity()};
    float evenBelow{-std::numeric_limits<float>::infinity()};
    // The phase, within the running step in [0, 1), as planned; carried from one range to the
    // next.
    StepPlan plan;
    float lastRate{unsetInput};
    float lastSwing{unsetInput};
    float lastTrigger{0.0f};
    bool oddStep{false}; // parity of the advances since the last trigger
    int32_t altCodeOffset{0};
    float currentOffset{0.0f};
    float currentLevel{lowLevel};
    int32_t currentCode{0};
    // Whether the step shown or the tables changed since the outputs were last refreshed (open's
    // tables rebuilt leave them so); an update that changed neither refreshes nothing.
    bool outputsStale{true};
    // Whether generateSteady looks for news at its next range: after open, after an audio
    // input's event, and while the rate or the swing is NaN.
    bool steadyNews{true};
    // The raw pin values, and the tables built from them: every step at offset 0, mode 1.
    int32_t stepOffsetValue[stepCount]{};
    int32_t stepModeValue[stepCount]{};
    float stepOffset[stepCount]{};
    int32_t stepCode[stepCount]{};
    float stepLevel[stepCount]{lowLevel, lowLevel, lowLevel, lowLevel,
                               lowLevel, lowLevel, lowLevel, lowLevel};
    // The walks, and the phase's runs where a walk has no way, for the even and the odd
    // steps' increments.
    BinadeWalk walks[2];
    gmpi::RunCache runs[2];
};
