// Gatespan, one sample at a time: a rise of Trigger above 0 opens a gate of 1.0 for a length
// of T(time1) + T(time2) + T(time3) seconds, an open gate restarting with one sample of 0.0.
// The library finds the edges and time changes many samples at a time and fills between them;
// where its output lies on an input it runs sample by sample as here.
#include "gatespan_reference.h"

#include "mp_pin.h"

#include <cmath>

namespace reference {
namespace {

class Gatespan : public gmpi::MpBase {
public:
    explicit Gatespan(gmpi::IMpUnknown* host) : MpBase(host) {
        registerPin(0, trigger);
        for (int32_t t = 0; t < 3; ++t)
            registerPin(1 + t, times[t]);
        registerPin(4, output);
        selectSubProcess(&Gatespan::generate);
        allowSleep(false); // the output streams all the time
    }

    int32_t MP_STDCALL open() override {
        isOpen = false;
        length = counter = 0;
        // The first sample takes the times: at -1.0 themselves they leave the length at 0,
        // which is a gate of 1 sample as theirs is.
        for (float& t : timesTaken)
            t = -1.0f;
        return gmpi::Ok;
    }

    void generate(int32_t startPos, int32_t frameCount) {
        for (int32_t i = startPos; i < startPos + frameCount; ++i)
            sample(i);
    }

private:
    // The output is written first and the inputs taken after it, so that an output lying on
    // an input is read back at the same sample, as the library reads it.
    void sample(int32_t i) {
        const bool rises = trigger.getBuffer()[i] > 0.0f && !(lastTrigger > 0.0f); // NaN is low
        output.getBuffer()[i] = rises ? (isOpen ? 0.0f : 1.0f) : (isOpen ? 1.0f : 0.0f);
        if (rises) {
            isOpen = true;
            counter = 0;
        }
        lastTrigger = trigger.getBuffer()[i];
        // A changed time, exactly compared (a NaN always), counts from this sample on.
        bool changed = false;
        for (int32_t t = 0; t < 3; ++t)
            changed = changed || times[t].getBuffer()[i] != timesTaken[t];
        if (changed) {
            for (int32_t t = 0; t < 3; ++t)
                timesTaken[t] = times[t].getBuffer()[i];
            length = lengthOfTimes();
        }
        // The gate closes at its length's last sample; the count rests at the length.
        if (counter >= length - 1) {
            isOpen = false;
            counter = length;
        } else {
            ++counter;
        }
    }

    // (T(time1) + T(time2)) + T(time3) in seconds, T(time1) and both sums rounded to single
    // precision, with T(v) = 10^(v × 10.0 × 0.4 − 3.0) in double; the length is that times the
    // rate, truncated, where it lies in [1, 2^31), else 1.
    int32_t lengthOfTimes() {
        const auto seconds = [](float v) {
            return std::pow(10.0, double(v) * 10.0 * double(0.4f) - 3.0);
        };
        float total = float(seconds(timesTaken[0]));
        total = float(double(total) + seconds(timesTaken[1]));
        total = float(double(total) + seconds(timesTaken[2]));
        float rate = 0.0f;
        getHost()->querySampleRate(&rate);
        const double samples = double(total) * double(rate);
        return samples >= 1.0 && samples < 2147483648.0 ? int32_t(samples) : 1;
    }

    gmpi::MpAudioInPin trigger, times[3];
    gmpi::MpAudioOutPin output;
    bool isOpen = false;
    float lastTrigger = 0.0f; // open leaves it: a trigger high on the first sample rises there
    float timesTaken[3] = {-1.0f, -1.0f, -1.0f};
    int32_t length = 0;  // samples, at least 1 once the times are taken
    int32_t counter = 0; // samples since the gate opened
};

} // namespace

gmpi::IMpPlugin* makeGatespan(gmpi::IMpUnknown* host) {
    return new Gatespan(host);
}

} // namespace reference
