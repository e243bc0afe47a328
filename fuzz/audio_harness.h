// A host that drives one audio module the way a careless or hostile one would, and checks after
// every call what the module promises whatever it is given: no write outside its output
// buffers, inputs left as they were, the host's calls only at positions inside the block and
// only for its own output pins, no allocation while processing, sleep only at a block's end
// with nothing streaming and every output holding its announced constant, and, on tame input
// (finite values within the described ranges, a positive sample rate), finite outputs and the
// module's own promise about its output values.
#pragma once

#include "choices.h"

#include "plugin_interface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mpfuzz {

// An input's values on tame runs: lo to hi, or any finite value when unbounded.
struct Range {
    bool bounded = false;
    float lo = 0.0f, hi = 0.0f;
};

struct AudioInput {
    int32_t id;
    Range range;
};

struct ControlInput {
    int32_t id;
    int32_t datatype;                       // DatatypeFloat, DatatypeInt or DatatypeBool
    int32_t lo = INT32_MIN, hi = INT32_MAX; // an int pin's tame values
    Range range;                            // a float pin's tame values
};

// One processed block as the module left it, for a module's own promise.
struct BlockView {
    int32_t count; // samples processed
    std::function<const float*(int32_t pinId)> buffer;
};

// What a module promises about its output values on tame runs, checked after each processed
// block; told every control value the module took, so that it knows the possible outputs.
class Promise {
public:
    virtual ~Promise() = default;
    virtual void took(int32_t /*pinId*/, int32_t /*rawValue*/) {}
    // An empty text when the block keeps the promise, else what broke it.
    virtual std::string check(const BlockView& block) = 0;
};

struct AudioModuleShape {
    const char* name;
    const char16_t* moduleId;
    std::vector<AudioInput> audioInputs;
    std::vector<int32_t> audioOutputs;
    std::vector<ControlInput> controlInputs;
    std::vector<int32_t> controlOutputs; // int outputs
    std::function<std::unique_ptr<Promise>()> promise;
};

// The four audio modules of the libraries.
const AudioModuleShape& fourstageShape();
const AudioModuleShape& gatespanShape();
const AudioModuleShape& bivoxShape();
const AudioModuleShape& hushgateShape();

struct RunOptions {
    // Every run tame and honest, as for a long run, instead of as the bytes decide.
    bool alwaysTame = false;
    int64_t maxBlocks = 16;
    int64_t maxSamples = 1024; // over the run, so that one input stays quick
    // The allocations made so far in this process, as the caller counts them.
    std::function<long()> allocations;
    // Called after every processed block with the block's output samples, e.g. for a hash.
    std::function<void(int32_t pinId, const float* samples, int32_t count)> outputSeen;
};

// Creates the module through the factory, runs it as the choices decide and releases it. An
// empty text when every check held, else the first one that failed, with its block.
std::string runAudioModule(const AudioModuleShape& shape, gmpi::IMpFactory& factory,
                           Choices& choices, const RunOptions& options);

} // namespace mpfuzz
