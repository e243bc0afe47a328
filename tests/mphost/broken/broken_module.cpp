// A module that passes its input through, broken in the one way BROKEN_FAULT names, so that a
// test can see the validator find exactly that fault.
#include "factory.h"
#include "mp_gui_base.h"
#include "mp_pin.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define FAULT(name) (BROKEN_FAULT == Fault::name)

namespace {

using namespace gmpi;

enum class Fault {
    None,            // none: a sound pass-through, for the faults of hostile_library.cpp
    SecondExport,    // the library exports MP_Broken beside MP_GetFactory
    WritesPastEnd,   // writes the sample after the block's last
    Allocates,       // allocates in process
    SleepsEarly,     // asks for sleep before it writes the block
    ExtraPin,        // its description declares a pin it does not register
    Crashes,         // crashes in process once it has run a while
    Hangs,           // never returns from process once it has run a while
    KeepsAudioHost,  // keeps a reference to a host object without IMpAudioHost it refuses
    KeepsGuiHost,    // has a GUI object that keeps a reference to a host it refuses
    NanAtRoundValue, // outputs NaN while its level is exactly 0.5, a quarter of its range
    LeaksPerLoad,    // takes 1 MB at every load and never gives it back
    StaysLoaded,     // pins itself at load, so that it stays loaded after its last close
    KeepsTlsIndex,   // takes a thread-local storage index at every load, never freed (Windows)
};

class Broken : public MpBase {
public:
    enum Pin { Input, Output, Level = 3 };
    static constexpr bool keepsRefusedHost = FAULT(KeepsAudioHost);

    explicit Broken(IMpUnknown* host) : MpBase(host) {
        registerPin(Input, input);
        registerPin(Output, output);
        registerPin(Level, level);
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
        if (FAULT(NanAtRoundValue) && level == 0.5f)
            std::fill_n(output.getBuffer(), count, std::numeric_limits<float>::quiet_NaN());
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
    MpFloatInPin level;
    std::unique_ptr<float[]> scratch;
    int64_t calls = 0;
};

// A GUI object without pins, registered only where its fault is the point.
class BrokenGui : public MpGuiBase {
public:
    static constexpr bool keepsRefusedHost = FAULT(KeepsGuiHost);
    using MpGuiBase::MpGuiBase;
};

// The object, or the exception its construction throws on a host object without the service
// it needs; an object with the fault takes a reference to that host object first.
template <typename Object, typename Interface> IMpUnknown* create(IMpUnknown* host) {
    try {
        return static_cast<Interface*>(new Object(host));
    } catch (...) {
        if (Object::keepsRefusedHost && host) host->addRef();
        throw;
    }
}

const int32_t registered = registerAudioModule(u"Test Broken", create<Broken, IMpPlugin>);
const int32_t guiRegistered =
    FAULT(KeepsGuiHost) ? registerGuiModule(u"Test Broken", create<BrokenGui, IMpUserInterface>)
                        : Ok;

// Keeps the library loaded until the process ends, as a library built with -z nodelete, or
// one that holds a unique symbol, stays.
bool pinItself() {
#ifdef _WIN32
    HMODULE self = nullptr;
    return GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
        reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&pinItself)), &self);
#else
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&pinItself), &info) &&
           dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

const bool pinned = FAULT(StaysLoaded) && pinItself();

} // namespace

// Filled, so that it is resident as well as allocated; kept where the compiler cannot drop it.
char* brokenLeak =
    FAULT(LeaksPerLoad) ? static_cast<char*>(std::memset(new char[1 << 20], 1, 1 << 20)) : nullptr;

#ifdef _WIN32
// As a runtime that takes its index at load and frees it nowhere.
DWORD brokenTlsIndex = FAULT(KeepsTlsIndex) ? TlsAlloc() : TLS_OUT_OF_INDEXES;
#endif

// Exported only where the fault is SecondExport; hidden by the export list elsewhere.
extern "C" int32_t MP_Broken() {
    return registered + guiRegistered + int32_t(pinned);
}
