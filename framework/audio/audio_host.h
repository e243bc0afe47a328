// The host's service interface for audio module objects. A module asks the host object handed
// to its constructor for it [main thread], keeps the one reference for its life and gives it
// back in its destructor [main thread]. Every result is ignored by the modules.
#pragma once

#include "../interface/plugin_interface.h"

namespace gmpi {

inline constexpr MpGuid MP_IID_AUDIO_HOST = {
    0x4F1B532F, 0x3C46, 0x4927, {0xA4, 0x98, 0x61, 0x48, 0x67, 0x42, 0x5B, 0xE7}};

// Only the positions of the operations modules call are fixed; the others hold their places.
class IMpAudioHost : public IMpUnknown {
public:
    // [audio thread] A control output's new value, from sample blockPosition of the current
    // block on. The bytes are valid only during the call.
    virtual int32_t MP_STDCALL sendPinValue(int32_t blockPosition, int32_t pinId, int32_t size,
                                            const void* data) = 0;
    // [audio thread] An audio output streams (1) or holds one constant (0) from blockPosition.
    virtual int32_t MP_STDCALL sendPinStreaming(int32_t blockPosition, int32_t pinId,
                                                int32_t isStreaming) = 0;
    // [audio thread] The module has wound down and the current range reaches the block's end.
    virtual int32_t MP_STDCALL requestSleep() = 0;
    // [never called]
    virtual int32_t MP_STDCALL reserved4() = 0;
    // [audio thread] The host writes the block length in samples.
    virtual int32_t MP_STDCALL queryBlockLength(int32_t* blockLength) = 0;
    // [main thread] [audio thread] The host writes the sample rate in samples per second.
    virtual int32_t MP_STDCALL querySampleRate(float* sampleRate) = 0;
    // [never called] reserved7 to reserved13 keep their places.
    virtual int32_t MP_STDCALL reserved7() = 0;
    virtual int32_t MP_STDCALL reserved8() = 0;
    virtual int32_t MP_STDCALL reserved9() = 0;
    virtual int32_t MP_STDCALL reserved10() = 0;
    virtual int32_t MP_STDCALL reserved11() = 0;
    virtual int32_t MP_STDCALL reserved12() = 0;
    virtual int32_t MP_STDCALL reserved13() = 0;
    // [main thread] The host writes the address of a block of at least size bytes that every
    // caller of this name and rate shares, valid for the caller's life (null from a host
    // without shared memory), and sets *needsFill non-zero when the caller must fill it.
    virtual int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address,
                                                  float sampleRate, int32_t size,
                                                  int32_t* needsFill) = 0;
};

} // namespace gmpi
