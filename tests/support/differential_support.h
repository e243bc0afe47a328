// A module's reference model (reference/) and the module from its library side by side: both
// get the same blocks (random lengths from 1 to 4096 samples, random inputs, random events,
// outputs sometimes on an input buffer) and must write the same bits into every buffer and make
// the same host calls.
#pragma once

#include "mp_samples.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace differential {

// An audio input: a gate (runs of 0.0 and 1.0, now and then NaN or below 0) or a value in
// [lo, hi], now and then NaN when nans is set. A static input holds a constant.
struct AudioInput {
    int32_t id;
    bool gate;
    float lo = 0.0f, hi = 1.0f;
    bool nans = false;
};

// A control input: values drawn from the given list.
struct ControlInput {
    int32_t id;
    std::vector<uint32_t> values; // the payload's 4 bytes
};

struct Module {
    std::string library;
    const char16_t* moduleId;
    std::vector<AudioInput> audioInputs;
    std::vector<int32_t> audioOutputs;
    std::vector<ControlInput> controls;
    std::vector<float> sampleRates;
    gmpi::IMpPlugin* (*makeReference)(gmpi::IMpUnknown* host);
};

// One module object with its host and its buffers, an output possibly on an input.
struct Side {
    Side(mphost::HostSettings settings, gmpi::IMpPlugin* (*make)(mphost::HostObject&, void*),
         void* context)
        : host(settings), plugin(make(host, context)) {}
    ~Side() {
        if (plugin) plugin->release();
    }
    mphost::HostObject host;
    gmpi::IMpPlugin* plugin;
    std::map<int32_t, std::vector<float>> storage;
    std::map<int32_t, float*> bufferOf;
};

class Runner {
public:
    explicit Runner(const Module& module) : module(module), loaded(module.library) {}

    // Runs trials, each a new pair of objects; the first difference fails the test.
    void run(uint32_t seed, int32_t trials) {
        for (int32_t t = 0; t < trials && !::testing::Test::HasFailure(); ++t)
            trial(seed + uint32_t(t) * 7919u);
    }

private:
    struct InputState {
        bool streaming = false;
        float constant = 0.0f;
        float gateLevel = 0.0f;
        int32_t runLeft = 0;
    };

    float draw(const AudioInput& in, InputState& state) {
        if (in.gate) {
            if (state.runLeft-- <= 0) {
                // Short runs as well as long ones, so that edges fall on every place of a
                // routine's groups of samples.
                state.runLeft = int32_t(rng() % (2u << rng() % 8));
                const uint32_t kind = rng() % 16;
                state.gateLevel = kind == 0 ? NAN : kind == 1 ? -1.0f : (kind & 1) ? 1.0f : 0.0f;
            }
            return state.gateLevel;
        }
        if (in.nans && rng() % 512 == 0) return NAN;
        return std::uniform_real_distribution<float>(in.lo, in.hi)(rng);
    }

    void trial(uint32_t seed) {
        rng.seed(seed);
        const int32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 13, 63, 64, 65, 100, 512, 1000, 4096};
        const int32_t blockLength =
            rng() % 2 ? lengths[rng() % std::size(lengths)] : 1 + int32_t(rng() % 4096);
        mphost::HostSettings settings;
        settings.blockLength = blockLength;
        settings.sampleRate = module.sampleRates[rng() % module.sampleRates.size()];

        Side reference(settings, makeReference, this);
        Side library(settings, makeLibrary, this);
        ASSERT_TRUE(reference.plugin && library.plugin);
        // Now and then an output lies on an input's buffer.
        int32_t sharedOutput = -1, sharedInput = -1;
        if (rng() % 3 == 0) {
            sharedOutput = module.audioOutputs[rng() % module.audioOutputs.size()];
            sharedInput = module.audioInputs[rng() % module.audioInputs.size()].id;
        }
        for (Side* side : {&reference, &library}) {
            for (const AudioInput& in : module.audioInputs)
                side->storage[in.id].assign(size_t(blockLength), 0.0f);
            for (int32_t id : module.audioOutputs)
                if (id != sharedOutput) side->storage[id].assign(size_t(blockLength), 0.0f);
            for (auto& [id, samples] : side->storage)
                side->bufferOf[id] = samples.data();
            if (sharedOutput >= 0) side->bufferOf[sharedOutput] = side->bufferOf[sharedInput];
            side->plugin->open();
            for (auto& [id, buffer] : side->bufferOf)
                side->plugin->assignBuffer(id, buffer);
        }

        std::map<int32_t, InputState> inputs;
        const int32_t blocks = 2 + int32_t(rng() % 6);
        for (int32_t block = 0; block < blocks; ++block) {
            std::vector<gmpi::HostEvent> events;
            auto add = [&](int32_t time, int32_t type, int32_t pinId, uint32_t bits, int32_t size) {
                gmpi::HostEvent e{};
                e.time = time;
                e.type = type;
                e.pinId = pinId;
                e.size = size;
                std::memcpy(e.inlinePayload, &bits, 4);
                events.push_back(e);
            };
            if (block == 0) add(0, gmpi::GraphStart, -1, 0, 0);
            // Inputs: a change of state at a random time, or none.
            std::map<int32_t, std::vector<float>> samples;
            for (const AudioInput& in : module.audioInputs) {
                InputState& state = inputs[in.id];
                const int32_t change =
                    block == 0 || rng() % 3 == 0 ? int32_t(rng() % uint32_t(blockLength)) : -1;
                std::vector<float>& s = samples[in.id];
                for (int32_t i = 0; i < blockLength; ++i) {
                    if (i == change) {
                        state.streaming = rng() % 2 == 0;
                        // A gate takes a new level here now and then, so that edges also come
                        // with the change of state, static to static included.
                        if (in.gate && rng() % 2 == 0) state.runLeft = 0;
                        // A static NaN, which differs from itself, now and then.
                        state.constant = in.nans && rng() % 16 == 0 ? NAN : draw(in, state);
                        add(i, state.streaming ? gmpi::StreamStart : gmpi::StreamStop, in.id, 0, 0);
                    }
                    s.push_back(state.streaming ? draw(in, state) : state.constant);
                }
            }
            for (const ControlInput& control : module.controls)
                if (block == 0 || rng() % 4 == 0)
                    add(int32_t(rng() % uint32_t(blockLength)), gmpi::PinValue, control.id,
                        control.values[rng() % control.values.size()], 4);
            std::stable_sort(
                events.begin(), events.end(),
                [](const gmpi::HostEvent& a, const gmpi::HostEvent& b) { return a.time < b.time; });
            for (size_t i = 0; i + 1 < events.size(); ++i)
                events[i].next = &events[i + 1];

            for (Side* side : {&reference, &library}) {
                for (auto& [id, s] : samples)
                    std::copy(s.begin(), s.end(), side->bufferOf[id]);
                std::vector<gmpi::HostEvent> list = events;
                for (size_t i = 0; i + 1 < list.size(); ++i)
                    list[i].next = &list[i + 1];
                side->plugin->process(blockLength, list.empty() ? nullptr : list.data());
            }
            compare(reference, library, block, seed);
            if (::testing::Test::HasFailure()) return;
        }
    }

    void compare(const Side& reference, const Side& library, int32_t block, uint32_t seed) {
        const std::string where = "seed " + std::to_string(seed) + ", block " +
                                  std::to_string(block) + ", block length " +
                                  std::to_string(reference.host.settings.blockLength);
        for (const auto& [id, samples] : reference.storage) {
            const std::vector<float>& other = library.storage.at(id);
            for (size_t i = 0; i < samples.size(); ++i)
                if (gmpi::bitsOfSample(samples[i]) != gmpi::bitsOfSample(other[i])) {
                    ADD_FAILURE() << where << ": buffer " << id << " sample " << i << ": "
                                  << samples[i] << " against " << other[i];
                    return;
                }
        }
        EXPECT_TRUE(reference.host.calls == library.host.calls) << where << ": host calls";
        EXPECT_EQ(reference.host.sampleRateQueries, library.host.sampleRateQueries) << where;
    }

    // The reference model, with the one reference the factory would add.
    static gmpi::IMpPlugin* makeReference(mphost::HostObject& host, void* context) {
        gmpi::IMpPlugin* plugin =
            static_cast<Runner*>(context)->module.makeReference(host.unknown());
        plugin->addRef();
        return plugin;
    }
    static gmpi::IMpPlugin* makeLibrary(mphost::HostObject& host, void* context) {
        auto* runner = static_cast<Runner*>(context);
        return runner->loaded.create<gmpi::IMpPlugin>(runner->module.moduleId, gmpi::SubTypeAudio,
                                                      host);
    }

    const Module& module;
    LoadedLibrary loaded;
    std::mt19937 rng;
};

} // namespace differential
