// Hushgate against its reference model, one sample at a time: the library's fade four samples at
// a time from its shared table, its copies and fills must give the model's bits and calls.
#include "hushgate.h"
#include "reference/hushgate_reference.h"
#include "support/differential_support.h"

#include <cmath>

namespace {

TEST(HushgateDifferential, WritesTheBitsAndMakesTheCallsOfTheSampleBySampleFade) {
    const uint32_t on = gmpi::bitsOfSample(1.0f), off = gmpi::bitsOfSample(0.0f);
    const uint32_t negative = gmpi::bitsOfSample(-1.0f), nan = gmpi::bitsOfSample(NAN);
    differential::Module module{"Hushgate",
                                u"KVD Hushgate",
                                {{Hushgate::PinInput1, false, -1.0f, 1.0f, true}},
                                {Hushgate::PinOutput},
                                {{Hushgate::PinVoiceActive, {on, on, off, off, negative, nan}},
                                 {Hushgate::PinLegacyMode, {0, 0, 0, 1}}},
                                // Fades of 288, 24, 6 and 0 samples.
                                {48000.0f, 4000.0f, 1000.0f, 100.0f},
                                reference::makeHushgate};
    differential::Runner(module).run(2, 200);
}

} // namespace
