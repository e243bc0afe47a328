// What the GUI tests share: delivering bytes to a GUI object and reading back what it sent.
#pragma once

#include "gui_interface.h"
#include "run/host_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace guitest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(int32_t value) {
    Bytes bytes(4);
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(uint32_t(value) >> (8 * i)); // little-endian
    return bytes;
}

inline Bytes bytesOf(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(uint8_t(unit & 0xFF));
        bytes.push_back(uint8_t(unit >> 8));
    }
    return bytes;
}

// The int32 in 4 little-endian bytes.
inline int32_t intOf(const Bytes& bytes) {
    EXPECT_EQ(bytes.size(), 4u);
    uint32_t bits = 0;
    for (size_t i = bytes.size(); i-- > 0;)
        bits = bits << 8 | bytes[i];
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Hands size and the bytes to setPinValue, or null for noData. The bytes lie at an odd
// address, as a host's may, so that the sanitizers see any aligned read of them.
inline int32_t deliver(gmpi::IMpUserInterface* gui, int32_t pinId, const Bytes& bytes, int32_t size,
                       bool noData = false) {
    Bytes buffer(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + 1);
    return gui->setPinValue(pinId, 0, size, noData ? nullptr : buffer.data() + 1);
}

inline int32_t deliver(gmpi::IMpUserInterface* gui, int32_t pinId, const Bytes& bytes) {
    return deliver(gui, pinId, bytes, int32_t(bytes.size()));
}

} // namespace guitest
