// [registration]
#include "slew.h"

#include "factory.h"

#include <algorithm>
#include <limits>

namespace {

gmpi::IMpUnknown* create(gmpi::IMpUnknown* host) {
    return static_cast<gmpi::IMpPlugin*>(new Slew(host));
}

// Runs while the library loads, before the host can ask for the factory.
const int32_t registered = gmpi::registerAudioModule(u"Example Slew", create);

} // namespace
// [registration]

// [constructor]
Slew::Slew(gmpi::IMpUnknown* host) : MpBase(host) {
    registerPin(Input, input);
    registerPin(Time, time);
    registerPin(Output, output);
}
// [constructor]

// [open]
namespace {

// The largest change per sample for a Time in seconds: 1.0 in Time seconds; no limit for a
// Time of 0 or less (or NaN), so that the output follows the input at once.
float maxStepFor(float seconds, float sampleRate) {
    return seconds > 0.0f ? 1.0f / (seconds * sampleRate) : std::numeric_limits<float>::infinity();
}

} // namespace

int32_t Slew::open() {
    getHost()->querySampleRate(&sampleRate);
    level = 0.0f;
    maxStep = maxStepFor(time.getValue(), sampleRate);
    // The buffers are not assigned yet, so nothing may read the input here: track fits any
    // input, and the first events choose better.
    selectSubProcess(&Slew::track);
    return gmpi::Ok;
}
// [open]

// [onPinsUpdated]
void Slew::onPinsUpdated() {
    if (time.isUpdated()) maxStep = maxStepFor(time.getValue(), sampleRate);
    chooseRoutine();
}

void Slew::chooseRoutine() {
    if (input.isStreaming()) {
        selectSubProcess(&Slew::track);
        announce(true);
    } else if (level != input.getValue()) { // the input's constant, read at the events' position
        selectSubProcess(&Slew::approach);
        announce(true);
    } else {
        selectSubProcess(&Slew::hold);
        announce(false);
    }
}
// [onPinsUpdated]

// [announce]
void Slew::announce(bool streaming) {
    // Every announcement restarts the sleep countdown: repeating one would keep the module
    // awake for ever.
    if (output.isStreaming() != streaming) output.setStreaming(streaming);
}
// [announce]

// [track]
namespace {

// The next output sample: the target when it lies within maxStep, else one step towards it. A
// NaN anywhere gives the target, so that the output recovers with the input.
inline float stepToward(float level, float target, float maxStep) {
    const float difference = target - level;
    if (difference > maxStep) return level + maxStep;
    if (difference < -maxStep) return level - maxStep;
    return target;
}

} // namespace

void Slew::track(int32_t startPos, int32_t frameCount) {
    const float* in = input.getBuffer();
    float* out = output.getBuffer();
    float y = level; // in a local: the compiler keeps it in a register through the loop
    for (int32_t i = startPos; i < startPos + frameCount; ++i)
        out[i] = y = stepToward(y, in[i], maxStep);
    level = y;
}
// [track]

// [approach]
void Slew::approach(int32_t startPos, int32_t frameCount) {
    // An input that does not stream holds one value through the range.
    const float target = input.getBuffer()[startPos];
    float* out = output.getBuffer();
    const int32_t end = startPos + frameCount;
    float y = level;
    for (int32_t i = startPos; i < end; ++i) {
        out[i] = y = stepToward(y, target, maxStep);
        if (y == target) {
            // Arrived: the output holds one value from sample i on. Said at that sample, and
            // the rest of the range, and every later one, still written.
            level = y;
            output.setStreaming(false, i);
            selectSubProcess(&Slew::hold);
            hold(i + 1, end - (i + 1));
            return;
        }
    }
    level = y;
}
// [approach]

// [hold]
void Slew::hold(int32_t startPos, int32_t frameCount) {
    float* out = output.getBuffer();
    std::fill(out + startPos, out + startPos + frameCount, level);
}
// [hold]
