// What a patch runner holds of each instance, source and probed control pin, and the host
// object an instance calls, shared by the runner's set-up, block loop, events and session.
#pragma once

#include "run/patch_runner.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace mphost {

// The event times each instance keeps, the first of the run (see eventTimes).
constexpr size_t eventMarkCapacity = 4096;

// A control pin's value from the bytes it travels as.
double decode(PinKind kind, const void* data, int32_t size);

// A control pin's value over the block, for probes: the value it held before, the changes
// at their positions, and the block's samples once it has run.
struct PatchRunner::ControlTrace {
    PinKind kind = PinKind::Float;
    float value = 0;
    std::vector<std::pair<int32_t, float>> changes; // in time order
    std::vector<float> samples;

    void change(int32_t time, float v) {
        if (changes.size() == changes.capacity()) return;
        changes.emplace_back(time, v);
        for (size_t k = changes.size() - 1; k > 0 && changes[k - 1].first > time; --k)
            std::swap(changes[k - 1], changes[k]);
    }
    void render(int32_t count) {
        size_t next = 0;
        for (int32_t k = 0; k < count; ++k) {
            while (next < changes.size() && changes[next].first <= k)
                value = changes[next++].second;
            samples[size_t(k)] = value;
        }
        for (; next < changes.size(); ++next)
            value = changes[next].second;
        changes.clear();
    }
};

class PatchRunner::InstanceHost : public AudioHostSlots, public gmpi::IMpGuiHost {
public:
    InstanceHost(PatchRunner& runner, int32_t instance) : runner(runner), instance(instance) {}

    gmpi::IMpUnknown* unknown() { return static_cast<gmpi::IMpAudioHost*>(this); }
    bool takeSleepRequest() { return std::exchange(sleepRequested, false); }

    int32_t MP_STDCALL queryInterface(const gmpi::MpGuid& iid, void** result) override {
        *result = nullptr;
        if (iid == gmpi::MP_IID_UNKNOWN || iid == gmpi::MP_IID_AUDIO_HOST)
            *result = static_cast<gmpi::IMpAudioHost*>(this);
        else if (iid == gmpi::MP_IID_GUI_HOST)
            *result = static_cast<gmpi::IMpGuiHost*>(this);
        else
            return gmpi::Unsupported;
        addRef();
        return gmpi::Ok;
    }
    int32_t MP_STDCALL addRef() override { return ++references; }
    int32_t MP_STDCALL release() override { return --references; }

    int32_t MP_STDCALL sendPinValue(int32_t position, int32_t pinId, int32_t size,
                                    const void* data) override {
        runner.pinValueSent(instance, position, pinId, size, data);
        return gmpi::Ok;
    }
    int32_t MP_STDCALL sendPinStreaming(int32_t position, int32_t pinId,
                                        int32_t isStreaming) override {
        runner.streamingSent(instance, position, pinId, isStreaming);
        return gmpi::Ok;
    }
    int32_t MP_STDCALL requestSleep() override {
        sleepRequested = true;
        return gmpi::Ok;
    }
    int32_t MP_STDCALL queryBlockLength(int32_t* length) override {
        return runner.shared.queryBlockLength(length);
    }
    int32_t MP_STDCALL querySampleRate(float* rate) override {
        return runner.shared.querySampleRate(rate);
    }
    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float rate,
                                          int32_t size, int32_t* needsFill) override {
        return runner.shared.obtainSharedBuffer(name, address, rate, size, needsFill);
    }
    int32_t MP_STDCALL transmitPinValue(int32_t pinId, int32_t size, const void* data,
                                        int32_t) override {
        runner.guiValueSent(instance, pinId, size, data);
        return gmpi::Ok;
    }

    int32_t references = 0;

private:
    PatchRunner& runner;
    int32_t instance;
    bool sleepRequested = false;
};

struct PatchRunner::Instance {
    Instance(PatchRunner& runner, int32_t index) : host(runner, index) {}
    ~Instance() {
        if (plugin) plugin->release();
        if (gui) gui->release();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    InstanceHost host;
    gmpi::IMpPlugin* plugin = nullptr;
    gmpi::IMpUserInterface* gui = nullptr;
    std::vector<int32_t> pinIndexOfId; // -1 for ids the description does not declare
    std::vector<float*> buffers;       // by pin index: an audio pin's buffer
    // Outputs, and inputs fed by no connection; a buffer keeps its address when the list grows.
    std::vector<std::vector<float>> ownBuffers;
    std::vector<std::vector<Target>> targets;          // by pin index: the inputs an output feeds
    std::vector<std::unique_ptr<ControlTrace>> traces; // by pin index: a probed control pin
    std::vector<gmpi::HostEvent> events;               // this block's, as they came
    std::vector<gmpi::HostEvent> sorting;              // room beside them for sorting them
    bool unordered = false;                            // one came before an earlier one
    bool sleeping = false;
    int32_t voice = -1; // as the patch has it, here beside what each block looks at
    int32_t keeps = 0;  // times its voice's keepers list it
    InstanceStats stats;
    bool asleep = false; // in the last block run
    // From this block on, its voice sleeps whole: the blocks since are counted in stats only
    // when asked for or when it wakes. -1 while not.
    int64_t dormantFrom = -1;
    std::vector<int64_t> eventMarks;
    int64_t badPositions = 0;

    int32_t pinIndex(int32_t pinId) const {
        return pinId >= 0 && size_t(pinId) < pinIndexOfId.size() ? pinIndexOfId[size_t(pinId)] : -1;
    }
};

struct PatchRunner::SourceState {
    const Source* source = nullptr;
    std::vector<float> buffer;
    std::vector<Target> targets;
    bool held = false; // its voice sleeps whole and it holds a constant: not run
    size_t stretch = 0;
    double phase = 0;
    uint32_t noise = 1;
    const float* pitch = nullptr;
    const float* level = nullptr;
};

} // namespace mphost
