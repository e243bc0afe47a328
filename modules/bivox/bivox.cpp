#include "bivox.h"

#include "factory.h"
#include "mp_samples.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The single-precision float nearest 1/120: one step of offset value.
constexpr float offsetFactor = 0.008333334f;
// The codes of modes 1 to 4; modes 5 and above take altCodeOffset + 5.
constexpr int32_t modeCodes[4] = {0, 3, 2, 4};
constexpr float swingLimit = 0.999f;
constexpr float slowestRate = 0.00001f;

// The first sample p from `from` on, below end, with news: the trigger rising (against the
// sample before it, the first against previous) or a rate or swing other than the ones seen.
// Four samples at a time, then one at a time; previous becomes the last trigger value before p.
// Everything is read before the samples it covers are written, so outputs may lie on inputs.
int32_t findNews(const float* triggers, const float* rates, const float* swings, int32_t from,
                 int32_t end, float rateSeen, float swingSeen, float& previous) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 rate = _mm_set1_ps(rateSeen);
    const __m128 swing = _mm_set1_ps(swingSeen);
    int previousLow = previous <= 0.0f ? 1 : 0;
    int32_t j = from;
    for (; j + 4 <= end; j += 4) {
        const __m128 x = _mm_loadu_ps(triggers + j);
        const int low = _mm_movemask_ps(_mm_cmple_ps(x, zero));
        const int rises = _mm_movemask_ps(_mm_cmpgt_ps(x, zero)) & ((low << 1) | previousLow);
        const int changed =
            _mm_movemask_ps(_mm_or_ps(_mm_cmpneq_ps(_mm_loadu_ps(rates + j), rate),
                                      _mm_cmpneq_ps(_mm_loadu_ps(swings + j), swing)));
        if ((rises | changed) != 0) break;
        previousLow = low >> 3;
    }
    float last = j > from ? triggers[j - 1] : previous;
    for (; j < end; ++j) {
        if ((last <= 0.0f && triggers[j] > 0.0f) || rates[j] != rateSeen || swings[j] != swingSeen)
            break;
        last = triggers[j];
    }
    previous = last;
    return j;
}

// a[i] = x and b[i] = y for i < count, every bit, in one loop: four samples a store, the last
// four first, then sixteen samples a loop from the start. Aligned, the stores after
// the first four lie on a's 16-byte boundaries, which pays for a step's long stretches that
// start anywhere; a range that starts where the host's block does lies on one already, and
// goes without the set-up. Where a and b are one buffer, b's values stand.
template <bool aligned> void fillBoth(float* a, float* b, int32_t count, float x, float y) {
    if (count < 4) {
        for (int32_t k = 0; k < count; ++k) {
            a[k] = x;
            b[k] = y;
        }
        return;
    }
    const __m128 xs = _mm_set1_ps(x), ys = _mm_set1_ps(y);
    const auto store = [&](int32_t k) {
        _mm_storeu_ps(a + k, xs);
        _mm_storeu_ps(b + k, ys);
    };
    store(count - 4);
    int32_t k = 0;
    if (aligned) {
        store(0);
        k = int32_t((16 - (reinterpret_cast<uintptr_t>(a) & 15)) & 15) / 4;
    }
    for (; k + 16 <= count; k += 16) {
        store(k);
        store(k + 4);
        store(k + 8);
        store(k + 12);
    }
    // The last four are stored already.
    for (; k < count - 4; k += 4)
        store(k);
}

// Both outputs' samples of a step found before, written a stretch at a time while the clock
// looks for the next step's end: its additions wait on each other and leave the stores free
// to go, and the stretches' stores, known well before, keep out of their way.
class StepFill {
public:
    StepFill(float* offsets, float* levels) : offsets(offsets), levels(levels) {}
    // Samples first to before last take the step's offset and level.
    void start(int32_t first, int32_t last, float offset, float level) {
        from = first;
        to = last;
        offsetValue = offset;
        levelValue = level;
    }
    // A stretch, if that many are left.
    void some() {
        if (to - from >= stretch) write(stretch);
    }
    void rest() {
        if (to > from) write(to - from);
    }

private:
    static constexpr int32_t stretch = 64;
    void write(int32_t count) {
        fillBoth<true>(offsets + from, levels + from, count, offsetValue, levelValue);
        from += count;
    }
    float* offsets;
    float* levels;
    int32_t from = 0, to = 0;
    float offsetValue = 0.0f, levelValue = 0.0f;
};

gmpi::IMpUnknown* create(gmpi::IMpUnknown* host) {
    return new Bivox(host);
}

const int32_t registered = gmpi::registerAudioModule(u"XLQ_Bivox", create);

} // namespace

Bivox::Bivox(gmpi::IMpUnknown* host) : MpBase(host) {
    const auto handler = [](void (Bivox::*take)(const gmpi::HostEvent*)) {
        return static_cast<gmpi::EventHandler>(take);
    };
    registerPin(Trigger, trigger, handler(&Bivox::takeStreaming));
    registerPin(Rate, rate, handler(&Bivox::takeStreaming));
    registerPin(Swing, swing, handler(&Bivox::takeStreaming));
    registerPin(LastStep, lastStepPin, handler(&Bivox::takeLoop));
    registerPin(LoopStart, loopStartPin, handler(&Bivox::takeLoop));
    registerPin(HoldStep, holdStepPin, handler(&Bivox::takeHold));
    registerPin(AltCodeOffset, altCodeOffsetPin, handler(&Bivox::takeAltCodeOffset));
    for (int32_t i = 0; i < stepCount; ++i)
        registerPin(Step1Offset + i, stepOffsetPins[i], handler(&Bivox::takeStepOffset));
    for (int32_t i = 0; i < stepCount; ++i)
        registerPin(Step1Mode + i, stepModePins[i], handler(&Bivox::takeStepMode));
    registerPin(OffsetOut, offsetOut);
    registerPin(CodeOut, codeOut, handler(&Bivox::takeWrittenCode));
    registerPin(LevelOut, levelOut);
    selectClock();
    // The clock runs on while every input is constant.
    allowSleep(false);
}

int32_t Bivox::open() {
    lastStep = 0;
    loopStart = 0;
    holdIndex = -1;
    currentStep = 0;
    plan.restart(0);
    oddIncrement = 0.0f;
    evenIncrement = 0.0f;
    oddBelow = -std::numeric_limits<float>::infinity();
    evenBelow = -std::numeric_limits<float>::infinity();
    lastRate = unsetInput;
    lastSwing = unsetInput;
    lastTrigger = 0.0f;
    oddStep = false;
    altCodeOffset = 0;
    currentOffset = 0.0f;
    currentLevel = lowLevel;
    currentCode = 0;
    steadyNews = true;
    std::fill(std::begin(stepOffsetValue), std::end(stepOffsetValue), 0);
    std::fill(std::begin(stepModeValue), std::end(stepModeValue), 0);
    setStepOffset(1, 0);
    setStepMode(1, 0);
    return gmpi::Ok;
}

Bivox::Snapshot Bivox::snapshot() const {
    Snapshot now{
        gmpi::sampleOfBits(plan.bitsNow()), lastStep, loopStart, currentStep, holdIndex, {}};
    std::copy(std::begin(stepOffset), std::end(stepOffset), now.stepOffset);
    return now;
}

void Bivox::takeLoop(const gmpi::HostEvent* /*event*/) {
    // Both come from the pins whichever changed, so that a loop start once limited comes back
    // when the last step rises. Then both are brought into the eight steps. The step shown
    // stays until the next advance.
    const int32_t last = lastStepPin;
    lastStep = std::clamp(last, 0, stepCount - 1);
    loopStart = std::clamp(std::min(int32_t(loopStartPin), last), 0, stepCount - 1);
}

void Bivox::takeHold(const gmpi::HostEvent* /*event*/) {
    // Step numbers 1 to 8 hold; 0 and anything outside 0 to 8 mean no hold.
    const int32_t v = holdStepPin;
    const int32_t index = v >= 0 && v <= stepCount ? v - 1 : -1;
    if (index == holdIndex) return;
    holdIndex = index;
    outputsStale = true;
}

void Bivox::takeAltCodeOffset(const gmpi::HostEvent* /*event*/) {
    altCodeOffset = altCodeOffsetPin;
    rebuildModes();
}

void Bivox::takeStepOffset(const gmpi::HostEvent* event) {
    const int32_t k = event->pinId - Step1Offset + 1;
    setStepOffset(k, stepOffsetPins[k - 1]);
}

void Bivox::takeStepMode(const gmpi::HostEvent* event) {
    const int32_t k = event->pinId - Step1Mode + 1;
    setStepMode(k, stepModePins[k - 1]);
}

void Bivox::takeStreaming(const gmpi::HostEvent* event) {
    if (event->type != gmpi::StreamStart && event->type != gmpi::StreamStop) return;
    selectClock();
    steadyNews = true;
}

void Bivox::takeWrittenCode(const gmpi::HostEvent* /*event*/) {
    outputsStale = true;
}

void Bivox::onPinsUpdated() {
    if (outputsStale) refreshOutputs(-1);
}

void Bivox::setStepOffset(int32_t k, int32_t value) {
    stepOffsetValue[k - 1] = value;
    rebuildOffsets();
}

void Bivox::setStepMode(int32_t k, int32_t value) {
    stepModeValue[k - 1] = value;
    rebuildModes();
}

// offset = (n - 1) / 120 for a raw value n >= 1; smaller values repeat the previous step's
// offset (0 before step 1).
void Bivox::rebuildOffsets() {
    outputsStale = true;
    float carried = 0.0f;
    for (int32_t i = 0; i < stepCount; ++i) {
        const int32_t n = stepOffsetValue[i];
        if (n >= 1) carried = float(double(n - 1) * double(offsetFactor));
        stepOffset[i] = carried;
    }
}

// A raw mode n >= 1 is the step's mode; smaller values repeat the previous step's mode (mode 1
// before step 1). Modes 1 to 4 have a low level, modes 5 and above a high one.
void Bivox::rebuildModes() {
    outputsStale = true;
    // The sum wraps like the host's 32-bit integers instead of overflowing.
    const int32_t altCode = int32_t(uint32_t(altCodeOffset) + 5u);
    int32_t mode = 1;
    for (int32_t i = 0; i < stepCount; ++i) {
        if (stepModeValue[i] >= 1) mode = stepModeValue[i];
        const bool alternative = mode >= 5;
        stepCode[i] = alternative ? altCode : modeCodes[mode - 1];
        stepLevel[i] = alternative ? highLevel : lowLevel;
    }
}

void Bivox::refreshOutputs(int32_t position) {
    const int32_t i = holdIndex >= 0 ? holdIndex : currentStep;
    currentOffset = stepOffset[i];
    currentLevel = stepLevel[i];
    currentCode = stepCode[i];
    outputsStale = false;
    codeOut.setValue(currentCode, position);
}

// A positive swing s makes even steps last fs * (1 + s) / u samples and odd ones
// fs * (1 - s) / u, u being the step rate; a negative swing exchanges them.
void Bivox::updateIncrements(float rateSample, float swingSample) {
    lastRate = rateSample;
    lastSwing = swingSample;
    // NaN counts as no swing and as the slowest rate.
    const float magnitude = std::isnan(swingSample) ? 0.0f : std::fabs(swingSample);
    // s = min(|swing| * 0.999, 0.999)
    const float s = std::min(float(double(magnitude) * double(swingLimit)), swingLimit);
    // u = 100 * max(rate, 0.00001) steps per second
    const float u = float(100.0 * double(rateSample >= slowestRate ? rateSample : slowestRate));
    float fs = 0.0f;
    getHost()->querySampleRate(&fs);
    const float d = float(double(fs) * double(s));
    const float longIncrement = float(double(u) / (double(fs) + double(d)));
    const float shortIncrement = float(double(u) / (double(fs) - double(d)));
    // Negative zero swings like positive swing; a NaN swing has s = 0, either way alike.
    const bool positive = swingSample >= 0.0f;
    oddIncrement = positive ? shortIncrement : longIncrement;
    evenIncrement = positive ? longIncrement : shortIncrement;
    // Below this phase the binades hold a few steps each, and the additions one by one go
    // quicker than finding runs; there a step cannot end (the phase stays below 0.75).
    const auto additionsBelow = [](float stepIncrement) {
        return stepIncrement > 0.0f && stepIncrement < 0.25f
                   ? std::min(8.0f * stepIncrement, 0.5f)
                   : -std::numeric_limits<float>::infinity();
    };
    oddBelow = additionsBelow(oddIncrement);
    evenBelow = additionsBelow(evenIncrement);
    plan.restart(plan.bitsNow());
}

void Bivox::selectClock() {
    const bool streaming = trigger.isStreaming() || rate.isStreaming() || swing.isStreaming();
    selectSubProcess(streaming ? &Bivox::generateSamples : &Bivox::generateSteady);
}

void Bivox::generateSamples(int32_t startPos, int32_t frameCount) {
    const float* triggerIn = trigger.getBuffer();
    const float* rateIn = rate.getBuffer();
    const float* swingIn = swing.getBuffer();
    const int32_t end = startPos + frameCount;
    for (int32_t p = startPos; p < end; ++p) {
        const int32_t news =
            findNews(triggerIn, rateIn, swingIn, p, end, lastRate, lastSwing, lastTrigger);
        runClock(p, news);
        if (news == end) return;
        p = news;
        takeNews(p);
        runClock(p, p + 1);
    }
}

// An input that does not stream holds one value until its next event, so news can come only
// on the first sample after one; a NaN rate or swing, news on every sample, takes the routine
// above.
void Bivox::generateSteady(int32_t startPos, int32_t frameCount) {
    if (frameCount <= 0) return;
    if (steadyNews)
        generateAfterNews(startPos, frameCount);
    else
        runClock(startPos, startPos + frameCount);
}

void Bivox::generateAfterNews(int32_t startPos, int32_t frameCount) {
    const float x = trigger.getBuffer()[startPos];
    if ((lastTrigger <= 0.0f && x > 0.0f) || rate.getBuffer()[startPos] != lastRate ||
        swing.getBuffer()[startPos] != lastSwing) {
        generateSamples(startPos, frameCount);
        steadyNews = std::isnan(lastRate) || std::isnan(lastSwing);
        return;
    }
    lastTrigger = x;
    steadyNews = false;
    runClock(startPos, startPos + frameCount);
}

void Bivox::takeNews(int32_t p) {
    // A rise from 0 or below to above 0 restarts at step index 0 (NaN never does).
    const float x = trigger.getBuffer()[p];
    if (lastTrigger <= 0.0f && x > 0.0f) {
        plan.restart(0);
        currentStep = 0;
        oddStep = false;
        refreshOutputs(p);
    }
    lastTrigger = x;
    // A NaN differs from everything, so it is taken every time.
    const float r = rate.getBuffer()[p];
    const float w = swing.getBuffer()[p];
    if (r != lastRate || w != lastSwing) updateIncrements(r, w);
}

void Bivox::runClock(int32_t from, int32_t end) {
    // Most ranges lie inside the running step's plan, made under the controls of the moment.
    if (plan.left >= end - from && plan.mode == controlMode()) {
        plan.left -= end - from;
        fillBoth<false>(offsetOut.getBuffer() + from, levelOut.getBuffer() + from, end - from,
                        currentOffset, currentLevel);
        return;
    }
    runSteps(from, end);
}

void Bivox::runSteps(int32_t from, int32_t end) {
    StepFill fill(offsetOut.getBuffer(), levelOut.getBuffer());
    const uint32_t mode = controlMode();
    // A plan made under other controls goes on from its phase of now.
    if (plan.mode != mode) planStep(plan.bitsNow(), mode, fill);
    int32_t q = from;
    for (int32_t stepStart = from;;) {
        if (plan.left >= end - q) {
            plan.left -= end - q;
            fill.rest();
            fill.start(stepStart, end, currentOffset, currentLevel);
            break;
        }
        q += plan.left;
        plan.left = 0;
        if (!plan.ends) {
            // As far as its segments went: the step runs on.
            planStep(plan.bitsAt(plan.length), mode, fill);
            continue;
        }
        fill.rest();
        fill.start(stepStart, q, currentOffset, currentLevel);
        // The sample that ends a step still adds that step's increment; all whole units go at
        // once: the bits of subtracting 1 until below 1, without the endless loop once
        // phase - 1 rounds back to phase (a huge increment). Below 2 that is one exact
        // subtraction, without the call of floor. An infinite phase leaves NaN here and starts
        // again at 0.
        float stepPhase = gmpi::sampleOfBits(plan.endBits);
        stepPhase = stepPhase < 2.0f ? stepPhase - 1.0f : stepPhase - std::floor(stepPhase);
        if (!std::isfinite(stepPhase)) stepPhase = 0.0f;
        ++currentStep;
        oddStep = !oddStep;
        if (currentStep > lastStep) currentStep = loopStart;
        refreshOutputs(q);
        // The sample q shows the new step.
        stepStart = q++;
        planStep(gmpi::bitsOfSample(stepPhase), mode, fill);
    }
    fill.rest();
}

template <class Fill> void Bivox::planStep(uint32_t bits, uint32_t mode, Fill& fill) {
    // Binade by binade: the steps its pattern takes exactly (they stay strictly inside the
    // binade below 1, or the phase falls, or holds, so no step ends within them) and the
    // addition that crosses to the next, each crossing a segment's first pattern. The phase's
    // pattern is carried in an integer, so that a walk's binades follow one another without a
    // float operation. A NaN phase stays NaN, and a phase that holds holds: those plans run on
    // to the longest.
    const bool odd = oddStep;
    const float increment = odd ? oddIncrement : evenIncrement;
    BinadeWalk& walk = walks[odd ? 1 : 0];
    gmpi::RunCache& cache = runs[odd ? 1 : 0];
    const uint64_t key = BinadeWalk::keyOf(increment, mode & _MM_ROUND_MASK);
    const float below = odd ? oddBelow : evenBelow;
    const BinadeWalk::Binade* guess = walk.none();
    StepPlan::Segment* segment = plan.segments;
    StepPlan::Segment* const last = plan.segments + StepPlan::capacity - 1;
    int32_t length = 0;
    plan.ends = false;
    plan.mode = mode;
    for (;;) {
        float x = gmpi::sampleOfBits(bits);
        // The one below the last segment: the plan goes as far as this pattern.
        if (segment == last) {
            *segment++ = {length, bits, 0};
            break;
        }
        if (x < below) {
            // One addition a segment.
            do {
                *segment++ = {length++, bits, 0};
                x += increment;
                bits = gmpi::bitsOfSample(x);
            } while (x < below && segment != last);
            continue;
        }
        const BinadeWalk::Binade* binade = walk.at(bits, key, guess);
        const gmpi::ExactRun run = binade != nullptr
                                       ? gmpi::ExactRun{binade->steps(bits), int32_t(binade->delta)}
                                       : cache.from(x, increment, StepPlan::longest);
        *segment++ = {length, bits, uint32_t(run.delta)};
        if (run.steps >= StepPlan::longest - length) {
            length = StepPlan::longest;
            break;
        }
        length += run.steps;
        fill.some();
        bits = binade != nullptr ? binade->crossing(bits, run.steps)
                                 : gmpi::bitsOfSample(gmpi::afterRun(x, run) + increment);
        const float next = gmpi::sampleOfBits(bits);
        if (next >= 1.0f) {
            plan.ends = true;
            plan.endBits = bits;
            break;
        }
        ++length;
        if (std::isnan(next)) {
            *segment++ = {length, bits, 0};
            length = StepPlan::longest;
            break;
        }
        guess = binade != nullptr ? binade + 1 : walk.none();
    }
    plan.count = int32_t(segment - plan.segments);
    plan.length = plan.left = length;
}
