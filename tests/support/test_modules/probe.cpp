/*
 * Copies or marks audio while recording the framework's calls as ProbeEntry values, so a test can
 * check their order, ranges and update flags afterwards. The constructor selects copy; mark runs
 * only once something else selects it. Both log before they touch samples.
 */
#include "probe.h"

namespace mptest {

Probe::Probe(gmpi::IMpUnknown* host) : MpBase(host) {
    registerPin(In0, in0);
    registerPin(In1, in1);
    registerPin(Out, out);
    registerPin(Level, level, static_cast<gmpi::EventHandler>(&Probe::onLevelEvent));
    registerPin(Flag, flag);
    registerPin(Count, count);
    registerPin(Code, code);
    selectSubProcess(&Probe::copy);
}

// Once the log is full, further entries are dropped, so it keeps the earliest ones.
void Probe::add(const ProbeEntry& entry) {
    if (logSize < log.size()) log[logSize++] = entry;
}

// Each flag is shifted by its pin's id: In0 (0) and Level (3) updated together give 1 | 8 = 9.
uint32_t Probe::updatedMask() const {
    return uint32_t(in0.isUpdated()) << In0 | uint32_t(in1.isUpdated()) << In1 |
           uint32_t(out.isUpdated()) << Out | uint32_t(level.isUpdated()) << Level |
           uint32_t(flag.isUpdated()) << Flag | uint32_t(count.isUpdated()) << Count |
           uint32_t(code.isUpdated()) << Code;
}

void Probe::copy(int32_t startPos, int32_t frameCount) {
    add({ProbeEntry::Range, startPos, frameCount, 1, blockPosition(), updatedMask()});
    const float* input = in0.getBuffer();
    float* output = out.getBuffer();
    // startPos indexes both buffers directly: 4 with a frameCount of 3 writes samples 4, 5 and 6.
    for (int32_t i = startPos; i < startPos + frameCount; ++i)
        output[i] = input[i] + level;
}

void Probe::mark(int32_t startPos, int32_t frameCount) {
    add({ProbeEntry::Range, startPos, frameCount, 2, blockPosition(), updatedMask()});
    float* output = out.getBuffer();
    for (int32_t i = startPos; i < startPos + frameCount; ++i)
        output[i] = 1.0f;
}

void Probe::onPinsUpdated() {
    add({ProbeEntry::PinsUpdated, 0, 0, 0, blockPosition(), updatedMask()});
    if (count.isUpdated()) code = count;
    if (followInput && in0.isUpdated()) out.setStreaming(in0.isStreaming());
}

// Records level and flag as they stand during the handler, so a test can tell which values were
// already stored by then.
void Probe::onLevelEvent(const gmpi::HostEvent*) {
    ProbeEntry entry{ProbeEntry::Handler, 0, 0, 0, blockPosition(), updatedMask()};
    entry.levelSeen = level;
    entry.flagSeen = flag;
    add(entry);
}

} // namespace mptest
