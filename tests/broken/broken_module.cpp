// A module that passes its input through, broken in the one way BROKEN_FAULT names, so that a
// test can see the validator find exactly that fault.
#include "factory.h"
#include "mp_pin.h"

#include <memory>

#define FAULT(name) (BROKEN_FAULT == Fault::name)

namespace {

using namespace gmpi;

enum class Fault {
    None,          // none: a sound pass-through, for the faults of hostile_library.cpp
    SecondExport,  // the library exports MP_Broken beside MP_GetFactory
    WritesPastEnd, // writes the sample after the block's last
    Allocates,     // allocates in process
    SleepsEarly,   // asks for sleep before it writes the block
    ExtraPin,      // its description declares a pin it does not register
    Crashes,       // crashes in process once it has run a while
    Hangs,         // never returns from process once it has run a while
};

class Broken : public MpBase {
public:
    enum Pin { Input, Output };

    explicit Broken(IMpUnknown* host) : MpBase(host) {
        registerPin(Input, input);
        registerPin(Output, output);
        allowSleep(false);
        selectSubProcess(&Broken::passThrough);
    }

    void MP_STDCALL process(int32_t count, const HostEvent* events) override {
        if (FAULT(SleepsEarly)) getHost()->requestSleep();
        MpBase::process(count, events);
        if (FAULT(WritesPastEnd)) output.getBuffer()[count] = 1.0f;
        if (FAULT(Allocates)) scratch.reset(new float[size_t(count) + 1]);
        if (FAULT(Crashes) && ++calls > 300) __builtin_trap();
        if (FAULT(Hangs) && ++calls > 300)
            for (;;)
                asm volatile("");
    }

private:
    // out = in
    void passThrough(int32_t startPos, int32_t frameCount) {
        const float* in = input.getBuffer();
        float* out = output.getBuffer();
        for (int32_t k = startPos; k < startPos + frameCount; ++k)
            out[k] = in[k];
    }

    MpAudioInPin input;
    MpAudioOutPin output;
    std::unique_ptr<float[]> scratch;
    int64_t calls = 0;
};

IMpUnknown* create(IMpUnknown* host) {
    return static_cast<IMpPlugin*>(new Broken(host));
}

const int32_t registered = registerAudioModule(u"Test Broken", create);

} // namespace

// Exported only where the fault is SecondExport; hidden by the export list elsewhere.
extern "C" int32_t MP_Broken() {
    return registered;
}
