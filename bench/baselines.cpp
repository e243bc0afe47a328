#include "baselines.h"

#include "mp_pin.h"
#include "mp_samples.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace mpbench {
namespace {

// Out of line, so that each is the loop it names and nothing is folded into the caller.
#define MP_BASELINE __attribute__((noinline))

// The ramps of Fourstage's attack case: 0 to 0.8 over 10 s at 48 kHz, started again as often.
constexpr float rampStep = 0.8f * (1.0f / 480000.0f);

// Gatespan's train case: a rise every 64 samples, gates of 39.
constexpr int32_t gateLength = 39;

MP_BASELINE void fill(float* out, int32_t n, float c) {
    const __m128 four = _mm_set1_ps(c);
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(out + i, four);
        _mm_storeu_ps(out + i + 4, four);
        _mm_storeu_ps(out + i + 8, four);
        _mm_storeu_ps(out + i + 12, four);
    }
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, four);
    for (; i < n; ++i)
        out[i] = c;
}

} // namespace

// One pass over windows of sixteen samples, each written with the level at its start. The
// gate's end and each rise in it then write their new level over sixteen samples from their
// own on, running into the next window, which writes its own over them (at the block's end one
// by one); a rise's sample is 0.0 where it restarts an open gate.
MP_BASELINE void riseScanAndFill(const float* in, float* out, int32_t n, int32_t& closeAt,
                                 int& previousHigh) {
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const auto store16 = [&](int32_t from, __m128 level) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            _mm_storeu_ps(out + from + 4 * k, level);
    };
    const auto levelFrom = [&](int32_t from, __m128 level) {
        if (from + 16 <= n)
            store16(from, level);
        else
            for (int32_t j = from; j < n; ++j)
                out[j] = _mm_cvtss_f32(level);
    };
    // In locals: the stores to out would otherwise be reloads of them.
    int32_t close = closeAt;
    int high = previousHigh;
    int32_t w = 0;
    for (; w + 16 <= n; w += 16) {
        const int highs = gmpi::highBits16(in + w);
        unsigned rises = unsigned(highs & ~((highs << 1) | high));
        high = highs >> 15;
        store16(w, close > w ? one : zero);
        for (int32_t done = w;;) {
            const int32_t rise = rises != 0 ? w + __builtin_ctz(rises) : n;
            if (close > done && close < w + 16 && close <= rise) {
                levelFrom(close, zero);
                done = close;
            }
            if (rises == 0) break;
            rises &= rises - 1;
            if (close > rise) {
                out[rise] = 0.0f;
                levelFrom(rise + 1, one);
            } else {
                levelFrom(rise, one);
            }
            close = rise + gateLength;
            done = rise;
        }
    }
    for (; w < n; ++w) {
        const int sample = in[w] > 0.0f ? 1 : 0;
        if (sample & ~high) {
            out[w] = close > w ? 0.0f : 1.0f;
            close = w + gateLength;
        } else {
            out[w] = close > w ? 1.0f : 0.0f;
        }
        high = sample;
    }
    closeAt = std::max(close - n, 0);
    previousHigh = high;
}

MP_BASELINE void copy(const float* in, float* out, int32_t n) {
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(out + i, _mm_loadu_ps(in + i));
        _mm_storeu_ps(out + i + 4, _mm_loadu_ps(in + i + 4));
        _mm_storeu_ps(out + i + 8, _mm_loadu_ps(in + i + 8));
        _mm_storeu_ps(out + i + 12, _mm_loadu_ps(in + i + 12));
    }
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_loadu_ps(in + i));
    for (; i < n; ++i)
        out[i] = in[i];
}

// Gains table[k], table[k - 1], ... : four loaded at once and reversed.
inline __m128 reversedGains(const float* table, int32_t k) {
    const __m128 gains = _mm_loadu_ps(table + k - 3);
    return _mm_shuffle_ps(gains, gains, _MM_SHUFFLE(0, 1, 2, 3));
}

MP_BASELINE void tableMultiply(const float* table, int32_t k, const float* in, float* out,
                               int32_t n) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8, k -= 8) {
        _mm_storeu_ps(out + i, _mm_mul_ps(reversedGains(table, k), _mm_loadu_ps(in + i)));
        _mm_storeu_ps(out + i + 4,
                      _mm_mul_ps(reversedGains(table, k - 4), _mm_loadu_ps(in + i + 4)));
    }
    for (; i < n; ++i)
        out[i] = table[k--] * in[i];
}

MP_BASELINE float ramp(float x, float inc, float* out, int32_t n) {
    return gmpi::rampSamples(out, n, x, inc);
}

MP_BASELINE float rampSerial(float x, float inc, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x += inc;
        out[i] = x;
    }
    return x;
}

MP_BASELINE float rampTimesInput(float x, float inc, const float* in, float* out, int32_t n) {
    x = gmpi::rampSamples(out, n, x, inc);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(out + i), _mm_loadu_ps(in + i)));
    for (; i < n; ++i)
        out[i] *= in[i];
    return x;
}

namespace {

// A module object at its least: process checks the event list and hands the buffers it holds
// to its loop; nothing else.
template <typename Loop> class LeastModule final : public gmpi::IMpPlugin {
public:
    explicit LeastModule(Loop loop) : loop(loop) {}
    int32_t MP_STDCALL queryInterface(const gmpi::MpGuid&, void** returnInterface) override {
        *returnInterface = nullptr;
        return gmpi::Unsupported;
    }
    int32_t MP_STDCALL addRef() override { return ++references; }
    int32_t MP_STDCALL release() override {
        if (--references != 0) return references;
        delete this;
        return 0;
    }
    int32_t MP_STDCALL open() override { return gmpi::Ok; }
    int32_t MP_STDCALL assignBuffer(int32_t, float*) override { return gmpi::Ok; }
    void MP_STDCALL process(int32_t count, const gmpi::HostEvent* events) override {
        if (!events) loop(count);
    }
    int32_t MP_STDCALL receiveMessage(int32_t, int32_t, int32_t) override { return gmpi::Ok; }

private:
    Loop loop;
    int32_t references = 1;
};

template <typename Loop> gmpi::IMpPlugin* leastModule(Loop loop) {
    return new LeastModule<Loop>(loop);
}

// The least module on the framework: its one sub-process hands the loop its pins' buffers from
// the range's start. It stays awake without a pin that streams, so that it needs no events.
template <typename Loop> class FrameworkModule final : public gmpi::MpBase {
public:
    enum Pin { Input, Output };
    FrameworkModule(gmpi::IMpUnknown* host, Loop loop) : MpBase(host), loop(loop) {
        registerPin(Input, input);
        registerPin(Output, output);
        allowSleep(false);
        selectSubProcess(&FrameworkModule::run);
    }
    void run(int32_t startPos, int32_t frameCount) {
        loop(input.getBuffer() + startPos, output.getBuffer() + startPos, startPos, frameCount);
    }

private:
    gmpi::MpAudioInPin input;
    gmpi::MpAudioOutPin output;
    Loop loop;
};

// Created, opened and given its buffers as a host does.
template <typename Loop>
gmpi::IMpPlugin* frameworkModule(BenchHost& host, float* in, float* out, Loop loop) {
    using Module = FrameworkModule<Loop>;
    gmpi::IMpPlugin* module = new Module(host.unknown(), loop);
    module->addRef();
    module->open();
    module->assignBuffer(Module::Input, in);
    module->assignBuffer(Module::Output, out);
    return module;
}

} // namespace

MP_BASELINE void emptyCallback(float* out) {
    asm volatile("" : : "r"(out) : "memory");
}

Baseline::Baseline(int32_t blockLength, Kind kind)
    : blockLength(blockLength), kind(kind), in(blockLength), out(blockLength), second(blockLength),
      table(blockLength + 4), trigger(blockLength) {
    for (int32_t i = 0; i < blockLength; ++i)
        in[i] = 0.25f + float(i % 89) / 89.0f;
    for (int32_t i = 0; i < blockLength + 4; ++i)
        table[i] = float(i) / float(blockLength + 4);
    // As Gatespan's train case: the pattern from each block's start.
    for (int32_t i = 0; i < blockLength; ++i)
        trigger[i] = i % 64 < 8 ? 1.0f : 0.0f;
    // The ramps start again where Fourstage's attack case does.
    if (kind == Ramp || kind == RampSerial || kind == RampTimesInput)
        blocksInState = 480000 / blockLength - 3;
    float* const o = out.data();
    const float* const i = in.data();
    const float* const t = table.data();
    const int32_t top = blockLength + 3;
    if (kind == FillCalled) module = leastModule([o](int32_t n) { fill(o, n, 0.56f); });
    if (kind == CopyCalled) module = leastModule([i, o](int32_t n) { copy(i, o, n); });
    if (kind == TableMultiplyCalled)
        module = leastModule([t, top, i, o](int32_t n) { tableMultiply(t, top, i, o, n); });
    if (kind == FillFramework || kind == CopyFramework || kind == TableMultiplyFramework)
        host = std::make_unique<BenchHost>(48000.0f, blockLength);
    if (kind == FillFramework)
        module =
            frameworkModule(*host, in.data(), o, [](const float*, float* to, int32_t, int32_t n) {
                fill(to, n, 0.56f);
            });
    if (kind == CopyFramework)
        module = frameworkModule(
            *host, in.data(), o,
            [](const float* from, float* to, int32_t, int32_t n) { copy(from, to, n); });
    if (kind == TableMultiplyFramework)
        module = frameworkModule(*host, in.data(), o,
                                 [t, top](const float* from, float* to, int32_t start, int32_t n) {
                                     tableMultiply(t, top - start, from, to, n);
                                 });
}

Baseline::~Baseline() {
    if (module) module->release();
}

void Baseline::prepare() {
    x = 0.0f;
    closeAt = 0;
    previousHigh = 0;
    if (!host) return;
    // The framework's block is the loop's, every bit; the first block also wakes the module.
    module->process(blockLength, nullptr);
    Baseline loop(blockLength, kind == FillFramework   ? Fill
                               : kind == CopyFramework ? Copy
                                                       : TableMultiply);
    loop.run();
    expectState(std::memcmp(out.data(), loop.out.data(), sizeof(float) * size_t(blockLength)) == 0,
                "every output bit the loop's");
}

void Baseline::run() {
    const int32_t top = blockLength + 3;
    switch (kind) {
    case Fill:
        fill(out.data(), blockLength, 0.56f);
        break;
    case TwoFills:
        fill(out.data(), blockLength, 0.56f);
        fill(second.data(), blockLength, -0.5f);
        break;
    case Copy:
        copy(in.data(), out.data(), blockLength);
        break;
    case TableMultiply:
        tableMultiply(table.data(), top, in.data(), out.data(), blockLength);
        break;
    case Ramp:
        x = ramp(x, rampStep, out.data(), blockLength);
        break;
    case RampSerial:
        x = rampSerial(x, rampStep, out.data(), blockLength);
        break;
    case RampTimesInput:
        x = rampTimesInput(x, rampStep, in.data(), out.data(), blockLength);
        break;
    case RiseScanAndFill:
        riseScanAndFill(trigger.data(), out.data(), blockLength, closeAt, previousHigh);
        break;
    case Call:
        emptyCallback(out.data());
        break;
    case FillCalled:
    case CopyCalled:
    case TableMultiplyCalled:
    case FillFramework:
    case CopyFramework:
    case TableMultiplyFramework: {
        // Through the table whatever the compiler knows of the object, as from a host.
        gmpi::IMpPlugin* called = module;
        asm volatile("" : "+r"(called));
        called->process(blockLength, nullptr);
        break;
    }
    }
}

} // namespace mpbench
