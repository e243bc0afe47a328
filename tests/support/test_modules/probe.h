// A test module on the audio base that logs what the framework does to it: the sample ranges
// its sub-processes run, each onPinsUpdated with the pins' flags, and each event handler.
// The log has a fixed capacity, so that logging allocates nothing while process runs.
#pragma once

#include "mp_pin.h"

#include <array>
#include <cstddef>

namespace mptest {

struct ProbeEntry {
    enum Kind { Range, PinsUpdated, Handler };
    Kind kind;
    int32_t start = 0;    // Range: startPos
    int32_t count = 0;    // Range: frameCount
    int32_t routine = 0;  // Range: 1 copy, 2 mark
    int32_t position = 0; // blockPosition when it ran
    uint32_t updated = 0; // the pins whose isUpdated was true, bit by pin id
    float levelSeen = 0;  // Handler: the level and flag values the pins held
    bool flagSeen = false;
};

class Probe : public gmpi::MpBase {
public:
    enum Pin { In0, In1, Out, Level, Flag, Count, Code, PinCount };

    explicit Probe(gmpi::IMpUnknown* host);

    // out = in0 + level
    void copy(int32_t startPos, int32_t frameCount);
    // out = 1
    void mark(int32_t startPos, int32_t frameCount);

    // The output follows in0's streaming state; Code takes Count's value.
    void onPinsUpdated() override;
    void onLevelEvent(const gmpi::HostEvent* event);

    // For tests.
    const ProbeEntry* begin() const { return log.data(); }
    const ProbeEntry* end() const { return log.data() + logSize; }
    size_t size() const { return logSize; }
    void clearLog() { logSize = 0; }
    uint32_t updatedMask() const;

    gmpi::MpAudioInPin in0, in1;
    gmpi::MpAudioOutPin out;
    gmpi::MpFloatInPin level;
    gmpi::MpBoolInPin flag;
    gmpi::MpIntInPin count;
    gmpi::MpIntOutPin code;
    bool followInput = true; // whether onPinsUpdated announces the output's state

private:
    void add(const ProbeEntry& entry);

    std::array<ProbeEntry, 4096> log{};
    size_t logSize = 0;
};

} // namespace mptest
