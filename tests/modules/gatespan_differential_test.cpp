// Gatespan against its reference model, one sample at a time: the library's search for edges and
// time changes many samples at a time, and its fills between them, must give the model's bits
// and calls.
#include "gatespan.h"
#include "reference/gatespan_reference.h"
#include "support/differential_support.h"

namespace {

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
                                reference::makeGatespan};
    differential::Runner(module).run(1, 200);
}

// Side 0 the reference model, side 1 the library's module, on the given host, each with one
// reference for the caller to release.
gmpi::IMpPlugin* makeSide(int32_t side, LoadedLibrary& loaded, mphost::HostObject& host) {
    if (side == 1) return loaded.create<gmpi::IMpPlugin>(u"XLQ_Gatespan", gmpi::SubTypeAudio, host);
    gmpi::IMpPlugin* plugin = reference::makeGatespan(host.unknown());
    plugin->addRef();
    return plugin;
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
                    gmpi::IMpPlugin* plugin = makeSide(side, loaded, host);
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
                    ASSERT_EQ(gmpi::bitsOfSample(storage[0][i]), gmpi::bitsOfSample(storage[1][i]))
                        << "input " << input << ", offset " << offset << ", streams " << streams
                        << ", sample " << i;
            }
}

// Buffers assigned again between blocks, the output moved onto an input a few samples off and
// back: the inputs, static, are looked at again on the next block's first sample, and a gate
// held open or closed from the blocks before is written sample by sample over the input.
TEST(GatespanDifferential, AnOutputMovedOntoAnInputBetweenBlocksAsTheSampleBySampleRoutine) {
    constexpr int32_t blockLength = 64, margin = 16;
    LoadedLibrary loaded("Gatespan");
    mphost::HostSettings settings;
    settings.blockLength = blockLength;
    for (int32_t input : {Gatespan::Trigger, Gatespan::Time2})
        for (int32_t offset : {-3, 1, 5})
            for (bool open : {true, false}) {
                std::vector<float> storage[2];
                for (int32_t side = 0; side < 2; ++side) {
                    mphost::HostObject host(settings);
                    gmpi::IMpPlugin* plugin = makeSide(side, loaded, host);
                    ASSERT_NE(plugin, nullptr);
                    // Each pin in a stretch of its own, the output's apart at first.
                    std::vector<float>& all = storage[side];
                    all.assign(size_t(5 * (blockLength + 2 * margin)), 0.0f);
                    float* buffers[Gatespan::PinCount];
                    for (int32_t id = 0; id < Gatespan::PinCount; ++id)
                        buffers[id] = all.data() + id * (blockLength + 2 * margin) + margin;
                    plugin->open();
                    for (int32_t id = 0; id < Gatespan::PinCount; ++id)
                        plugin->assignBuffer(id, buffers[id]);
                    // A rise on block 0's first sample, the times long or short: by block 2
                    // the gate is held open, or closed.
                    for (int32_t block = 0; block < 5; ++block) {
                        if (block == 3)
                            plugin->assignBuffer(Gatespan::Output, buffers[input] + offset);
                        if (block == 4)
                            plugin->assignBuffer(Gatespan::Output, buffers[Gatespan::Output]);
                        for (int32_t i = 0; i < blockLength; ++i) {
                            buffers[Gatespan::Trigger][i] = 1.0f;
                            for (int32_t id : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
                                buffers[id][i] = open ? 0.5f : -0.9f;
                        }
                        gmpi::HostEvent start{};
                        start.type = gmpi::GraphStart;
                        plugin->process(blockLength, block == 0 ? &start : nullptr);
                    }
                    plugin->release();
                }
                for (size_t i = 0; i < storage[0].size(); ++i)
                    ASSERT_EQ(gmpi::bitsOfSample(storage[0][i]), gmpi::bitsOfSample(storage[1][i]))
                        << "input " << input << ", offset " << offset << ", open " << open
                        << ", sample " << i;
            }
}

} // namespace
