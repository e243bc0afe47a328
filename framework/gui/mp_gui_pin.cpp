#include "mp_gui_pin.h"

#include <algorithm>
#include <cstring>

namespace gmpi {
namespace {

// A size of 0 or less, or a null pointer, delivers nothing.
int32_t usableSize(int32_t size, const void* data) {
    return data && size > 0 ? size : 0;
}

// The host's bytes may lie at any address, so they are read one by one.
const uint8_t* bytesOf(const void* data) {
    return static_cast<const uint8_t*>(data);
}

// Up to four bytes, little-endian, missing high bytes 0.
int32_t readInt32(const uint8_t* bytes, int32_t size) {
    uint32_t bits = 0;
    for (int32_t i = std::min(size, int32_t(4)) - 1; i >= 0; --i)
        bits = bits << 8 | bytes[i];
    int32_t value; // the same 32 bits, read as two's complement
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

void MpGuiPinBase::enterInto(MpGuiBase* owner, int32_t id) {
    pinId = id;
    module = owner;
    owner->guiPins.emplace(id, this); // keeps an entry already there
}

template <> bool MpGuiPin<int32_t>::storeRaw(int32_t, int32_t size, const void* data) {
    const int32_t old = value;
    value = readInt32(bytesOf(data), usableSize(size, data));
    return value != old;
}

// Four bytes hold an integer, non-zero for true; any other size holds the value in its first
// byte.
template <> bool MpGuiPin<bool>::storeRaw(int32_t, int32_t size, const void* data) {
    const bool old = value;
    const int32_t usable = usableSize(size, data);
    if (usable == 4)
        value = readInt32(bytesOf(data), 4) != 0;
    else
        value = usable > 0 && bytesOf(data)[0] != 0;
    return value != old;
}

// Code units in little-endian order; an odd size drops its last byte.
template <> bool MpGuiPin<std::u16string>::storeRaw(int32_t, int32_t size, const void* data) {
    const uint8_t* bytes = bytesOf(data);
    const size_t length = size_t(usableSize(size, data) / 2);
    const auto unitAt = [bytes](size_t i) {
        return char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    };

    bool same = value.size() == length;
    for (size_t i = 0; same && i < length; ++i)
        same = value[i] == unitAt(i);
    if (same) return false;

    try {
        value.resize(length);
    } catch (...) {
        // Out of memory: no exception may reach the host, and the old text stays whole.
        return false;
    }
    for (size_t i = 0; i < length; ++i)
        value[i] = unitAt(i);
    return true;
}

} // namespace gmpi
