// Fourstage's ADSR against its reference model, one sample at a time: the library's ramps by
// exact integer steps, its scan for edges and its fills must give the model's bits and calls.
#include "adsr.h"
#include "reference/fourstage_reference.h"
#include "support/differential_support.h"

namespace {

using fourstage::Adsr;

TEST(FourstageDifferential, WritesTheBitsAndMakesTheCallsOfTheEarlierEngine) {
    const uint32_t reset = gmpi::bitsOfSample(1.0f), none = gmpi::bitsOfSample(0.0f);
    differential::Module module{"Fourstage",
                                u"Kolvandra ADSR",
                                {{Adsr::Trigger, true},
                                 {Adsr::Gate, true},
                                 {Adsr::Attack, false, -0.6f, 0.2f},
                                 {Adsr::Decay, false, -0.6f, 0.2f},
                                 {Adsr::Sustain, false, -0.2f, 1.2f, true},
                                 {Adsr::Release, false, -0.6f, 0.2f},
                                 {Adsr::OverallLevel, false, -1.0f, 1.0f, true}},
                                {Adsr::Output},
                                {{Adsr::Reset, {none, none, none, reset}}},
                                {48000.0f, 8000.0f},
                                reference::makeAdsr};
    differential::Runner(module).run(4, 200);
}

} // namespace
