// Bivox against its reference model, one sample at a time: the library's search for news four
// samples at a time and its phase by exact integer steps must give the model's bits and calls.
#include "bivox.h"
#include "reference/bivox_reference.h"
#include "support/differential_support.h"

namespace {

std::vector<uint32_t> integers(std::initializer_list<int32_t> values) {
    std::vector<uint32_t> bits;
    for (int32_t v : values)
        bits.push_back(uint32_t(v));
    return bits;
}

TEST(BivoxDifferential, WritesTheBitsAndMakesTheCallsOfTheSampleBySampleClock) {
    std::vector<differential::ControlInput> controls = {
        {Bivox::LastStep, integers({-1, 0, 3, 7, 9})},
        {Bivox::LoopStart, integers({0, 2, 5, 8})},
        {Bivox::HoldStep, integers({0, 0, 0, 3, 8, 9, -1})},
        {Bivox::AltCodeOffset, integers({0, 7, INT32_MAX})}};
    for (int32_t k = 0; k < Bivox::stepCount; ++k) {
        controls.push_back({Bivox::Step1Offset + k, integers({0, 1, 5, 120})});
        controls.push_back({Bivox::Step1Mode + k, integers({0, 1, 2, 4, 5, 9})});
    }
    differential::Module module{"Bivox",
                                u"XLQ_Bivox",
                                {{Bivox::Trigger, true},
                                 {Bivox::Rate, false, 0.0f, 300.0f, true},
                                 {Bivox::Swing, false, -1.5f, 1.5f, true}},
                                {Bivox::OffsetOut, Bivox::LevelOut},
                                controls,
                                {48000.0f, 8000.0f},
                                reference::makeBivox};
    differential::Runner(module).run(3, 200);
}

} // namespace
