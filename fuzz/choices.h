// The decisions of a robustness run, drawn from a stream of bytes: a fuzzer's input, or the
// endless stream of a seeded generator. Only integer arithmetic turns bytes into values, so
// that every platform draws the same run from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mpfuzz {

class Choices {
public:
    virtual ~Choices() = default;
    // Whether the bytes have run out; every draw then gives 0.
    virtual bool exhausted() const = 0;

    // byteCount bytes, big-endian.
    uint32_t bits(int byteCount) {
        uint32_t value = 0;
        for (int i = 0; i < byteCount; ++i)
            value = value << 8 | next();
        return value;
    }
    // 0 to n - 1 (0 for n of 0).
    uint32_t below(uint32_t n) {
        if (n <= 1) return 0;
        return bits(n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4) % n;
    }
    // lo to hi, both included.
    int32_t between(int32_t lo, int32_t hi) {
        return int32_t(int64_t(lo) + int64_t(below(uint32_t(int64_t(hi) - lo + 1))));
    }
    bool flip() { return next() & 1; }
    // True once in n draws, for rare decisions.
    bool oneIn(uint32_t n) { return below(n) == 0; }
    template <typename T, size_t N> const T& pick(const T (&table)[N]) { return table[below(N)]; }
    // Any bit pattern: NaNs, infinities and subnormals included.
    float anyFloat() {
        const uint32_t raw = bits(4);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    // lo to hi in 65536 steps, both ends included.
    float within(float lo, float hi) { return lo + (hi - lo) * (float(bits(2)) / 65535.0f); }

protected:
    virtual uint8_t next() = 0;
};

// A fuzzer's input, read once from the front.
class ByteChoices : public Choices {
public:
    ByteChoices(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool exhausted() const override { return position >= size; }

private:
    uint8_t next() override { return position < size ? data[position++] : 0; }

    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// An endless stream from a 64-bit seed (xorshift64*).
class RandomChoices : public Choices {
public:
    explicit RandomChoices(uint64_t seed) : state(seed ? seed : 1) {}
    bool exhausted() const override { return false; }

private:
    uint8_t next() override {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return uint8_t((state * 0x2545F4914F6CDD1DULL) >> 56);
    }

    uint64_t state;
};

} // namespace mpfuzz
