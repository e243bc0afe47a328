// Test-only module classes, registered the way real modules are, so that every path of the
// factory can be seen through a built library:
//   "Test Audio"    an audio object; its open allocates a buffer, so that a test can
//                   see the allocation counter reach into the library
//   "Test Gui"      a GUI object that sends back the value of its pin 0 when it is announced
//   "Test Both"     audio registered twice (the second function wins) and GUI in between
//   "Test Throwing" an audio object whose constructor throws
//   "Test Null"     an audio creation function that returns null, as one may when memory
//                   runs out
//   "Test Base"     an audio object on the audio module base
#include "audio_host.h"
#include "factory.h"
#include "gui_interface.h"
#include "mp_pin.h"

#include <stdexcept>
#include <vector>

namespace {

using namespace gmpi;

// Reference counting and identity, shared by both test classes.
template <typename Interface> class Counted : public Interface {
public:
    explicit Counted(const MpGuid& iid) : iid(iid) {}
    virtual ~Counted() = default;

    int32_t MP_STDCALL queryInterface(const MpGuid& asked, void** returnInterface) override {
        if (asked == MP_IID_UNKNOWN || asked == iid) {
            *returnInterface = static_cast<Interface*>(this);
            addRef();
            return Ok;
        }
        *returnInterface = nullptr;
        return Unsupported;
    }
    int32_t MP_STDCALL addRef() override { return ++count; }
    int32_t MP_STDCALL release() override {
        if (--count != 0) return count;
        delete this;
        return 0;
    }

private:
    const MpGuid& iid;
    int32_t count = 0;
};

// receiveMessage answers with the number of the creation function that built the object.
class TestAudio : public Counted<IMpPlugin> {
public:
    TestAudio(IMpUnknown* hostObject, int32_t maker) : Counted(MP_IID_PLUGIN), maker(maker) {
        hostObject->queryInterface(MP_IID_AUDIO_HOST, reinterpret_cast<void**>(&host));
    }
    ~TestAudio() override {
        if (host) host->release();
    }

    int32_t MP_STDCALL open() override {
        try {
            scratch.assign(16, 0.0f);
            return Ok;
        } catch (...) {
            return Failed;
        }
    }
    int32_t MP_STDCALL assignBuffer(int32_t, float*) override { return Ok; }
    void MP_STDCALL process(int32_t, const HostEvent*) override {}
    int32_t MP_STDCALL receiveMessage(int32_t, int32_t, int32_t) override { return maker; }

private:
    IMpAudioHost* host = nullptr;
    int32_t maker;
    std::vector<float> scratch;
};

class TestGui : public Counted<IMpUserInterface> {
public:
    explicit TestGui(IMpUnknown* hostObject) : Counted(MP_IID_USER_INTERFACE) {
        hostObject->queryInterface(MP_IID_GUI_HOST, reinterpret_cast<void**>(&host));
    }
    ~TestGui() override {
        if (host) host->release();
    }

    int32_t MP_STDCALL hostHook1() override { return Ok; }
    int32_t MP_STDCALL setPinValue(int32_t pinId, int32_t, int32_t size,
                                   const void* data) override {
        if (pinId != 0 || size != 4) return Failed;
        value = *static_cast<const int32_t*>(data);
        return Ok;
    }
    int32_t MP_STDCALL announcePin(int32_t pinId, int32_t) override {
        if (pinId != 0) return Failed;
        if (host) host->transmitPinValue(0, sizeof value, &value, 0);
        return Ok;
    }
    int32_t MP_STDCALL hostHook2(int32_t, int32_t, int32_t) override { return Ok; }
    int32_t MP_STDCALL hostHook3() override { return Ok; }
    int32_t MP_STDCALL hostHook4(int32_t) override { return Ok; }

private:
    IMpGuiHost* host = nullptr;
    int32_t value = 0;
};

class Throwing : public Counted<IMpPlugin> {
public:
    explicit Throwing(IMpUnknown*) : Counted(MP_IID_PLUGIN) {
        throw std::runtime_error("constructor fails");
    }
    int32_t MP_STDCALL open() override { return Ok; }
    int32_t MP_STDCALL assignBuffer(int32_t, float*) override { return Ok; }
    void MP_STDCALL process(int32_t, const HostEvent*) override {}
    int32_t MP_STDCALL receiveMessage(int32_t, int32_t, int32_t) override { return Ok; }
};

class TestBase : public MpBase {
public:
    explicit TestBase(IMpUnknown* host) : MpBase(host) { registerPin(0, output); }

private:
    MpAudioOutPin output;
};

IMpUnknown* createAudio(IMpUnknown* host) {
    return new TestAudio(host, 1);
}
IMpUnknown* createAudioAgain(IMpUnknown* host) {
    return new TestAudio(host, 2);
}
IMpUnknown* createGui(IMpUnknown* host) {
    return new TestGui(host);
}
IMpUnknown* createThrowing(IMpUnknown* host) {
    return new Throwing(host);
}
IMpUnknown* createNull(IMpUnknown*) {
    return nullptr;
}
IMpUnknown* createBase(IMpUnknown* host) {
    return static_cast<IMpPlugin*>(new TestBase(host));
}

const int32_t registered[] = {
    registerAudioModule(u"Test Audio", createAudio),
    registerGuiModule(u"Test Gui", createGui),
    registerAudioModule(u"Test Both", createAudio),
    registerModule(u"Test Both", 1, createGui),
    registerModule(u"Test Both", 0, createAudioAgain),
    registerAudioModule(u"Test Throwing", createThrowing),
    registerAudioModule(u"Test Null", createNull),
    registerAudioModule(u"Test Base", createBase),
};

} // namespace
