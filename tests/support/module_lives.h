// One life of a module of the five libraries, for the tests that repeat lives and loads: an
// audio module made through its library's factory, opened, run, slept and opened again, and
// released; Tallystep's GUI object made, given its pins' values and released.
#pragma once

#include "adsr.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"
#include "support/test_support.h"
#include "tallystep_pins.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mptest {

struct AudioLifeModule {
    const char* library;
    const char16_t* moduleId;
    std::vector<int32_t> audioPins;
    int32_t controlPin; // a float or int control input, given a value every life
};

inline const std::vector<AudioLifeModule>& audioLifeModules() {
    using fourstage::Adsr;
    static const std::vector<AudioLifeModule> modules = {
        {"Fourstage",
         u"Kolvandra ADSR",
         {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain, Adsr::Release,
          Adsr::OverallLevel, Adsr::Output},
         Adsr::Reset},
        {"Gatespan",
         u"XLQ_Gatespan",
         {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3, Gatespan::Output},
         -1},
        {"Bivox",
         u"XLQ_Bivox",
         {Bivox::Trigger, Bivox::Rate, Bivox::Swing, Bivox::OffsetOut, Bivox::LevelOut},
         Bivox::HoldStep},
        {"Hushgate",
         u"KVD Hushgate",
         {Hushgate::PinInput1, Hushgate::PinOutput},
         Hushgate::PinVoiceActive},
    };
    return modules;
}

// The buffers and events of one audio module's lives, made once: a gate or trigger high and a
// control value, each stream stopped.
class AudioLife {
public:
    static constexpr int32_t length = 16;

    explicit AudioLife(const AudioLifeModule& module)
        : module(module), buffers(module.audioPins.size(), std::vector<float>(length, 0.75f)),
          events(module.audioPins.size() + 2) {
        const float value = 1.0f;
        for (size_t i = 0; i < events.size(); ++i) {
            gmpi::HostEvent& e = events[i];
            e.time = int32_t(i % 4);
            e.type = i == 0                         ? gmpi::GraphStart
                     : i <= module.audioPins.size() ? gmpi::StreamStop
                                                    : gmpi::PinValue;
            e.pinId = i == 0                         ? -1
                      : i <= module.audioPins.size() ? module.audioPins[i - 1]
                                                     : module.controlPin;
            e.size = 4;
            std::memcpy(e.inlinePayload, &value, 4);
        }
        std::stable_sort(
            events.begin(), events.end(),
            [](const gmpi::HostEvent& a, const gmpi::HostEvent& b) { return a.time < b.time; });
        for (size_t i = 0; i < events.size(); ++i)
            events[i].next = i + 1 < events.size() ? &events[i + 1] : nullptr;
    }

    // One life in the library; what the last release returns, 0 when the module is gone.
    int32_t live(LoadedLibrary& library, mphost::HostObject& host) {
        auto* plugin = library.create<gmpi::IMpPlugin>(module.moduleId, gmpi::SubTypeAudio, host);
        if (!plugin) return -1;
        plugin->open();
        for (size_t i = 0; i < module.audioPins.size(); ++i)
            plugin->assignBuffer(module.audioPins[i], buffers[i].data());
        plugin->process(length, events.data());
        plugin->process(length, nullptr);
        plugin->open();
        plugin->process(length, events.data());
        return plugin->release();
    }

    const AudioLifeModule& module;

private:
    std::vector<std::vector<float>> buffers;
    std::vector<gmpi::HostEvent> events;
};

// One life of Tallystep's GUI object; what the last release returns, -1 when it is not made.
inline int32_t tallystepGuiLife(LoadedLibrary& library, mphost::HostObject& host) {
    static const char16_t list[] = u"range 0,9";
    static const int32_t value = 3, released = 0;
    auto* gui =
        library.create<gmpi::IMpUserInterface>(u"Kolvandra Tallystep", gmpi::SubTypeGui, host);
    if (!gui) return -1;
    gui->setPinValue(tallystep::ItemList, 0, int32_t(sizeof list - 2), list);
    gui->setPinValue(tallystep::Value, 0, 4, &value);
    gui->setPinValue(tallystep::StepUp, 0, 4, &released);
    gui->announcePin(tallystep::StepUp, 0);
    return gui->release();
}

} // namespace mptest
