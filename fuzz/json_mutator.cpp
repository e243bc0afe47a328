/*
 * Mutates JSON as a tree of values, so that the result tends to stay well-formed and gets past the
 * parser. mutateJson parses the input, applies one to four mutations to a copy, and has written
 * turn the copy back into text. Each mutation collects the document's values and strings anew,
 * since the one before may have moved or removed them, and uses them as targets and as material.
 * Numbers the tree cannot hold travel as marked strings until written puts them in bare. Input
 * that does not parse, and results that stay too long, go to libFuzzer's byte mutation instead.
 */
#include "json_mutator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace mpfuzz {
namespace {

using json = nlohmann::ordered_json;
using Random = std::minstd_rand;

// A string value of this form is written into the document as the bare text after it: numbers
// that JSON can spell but a double cannot hold.
const std::string rawMark = "@@raw@@";

// Bytes one mutation may add by repeating an array's element or a string: beyond the longest
// input.
constexpr size_t mostGrowth = 65536;

// Some of these do fit a double but would be respelled on the way through the tree: 1E+2 would
// come out as 100.0.
const char* const rawNumbers[] = {"1e400",
                                  "-1e400",
                                  "1e-400",
                                  "123456789012345678901234567890",
                                  "-98765432109876543210",
                                  "18446744073709551616",
                                  "-9223372036854775809",
                                  "-0",
                                  "-0.0",
                                  "4.9e-324",
                                  "1.7976931348623157e308",
                                  "0.30000000000000004",
                                  "1E+2"};

// Includes values that are finite as a double but not as a float, such as 3.5e38.
const double numbers[] = {0,
                          -1,
                          1,
                          2,
                          0.5,
                          0.25,
                          0.1,
                          -0.5,
                          1.5,
                          3,
                          7,
                          16,
                          64,
                          255,
                          256,
                          1000,
                          1e6,
                          1e9,
                          1e10,
                          1e12,
                          1e15,
                          1e300,
                          -1e300,
                          1.7976931348623157e308,
                          3.4028234663852886e38,
                          3.5e38,
                          1e-45,
                          2.2250738585072014e-308,
                          44100,
                          48000,
                          1e-9};

// Mostly limits and their neighbours. 9007199254740993 is 2^53 + 1, the first whole number a
// double cannot hold.
const int64_t integers[] = {0,
                            1,
                            -1,
                            2,
                            63,
                            64,
                            65,
                            255,
                            256,
                            65535,
                            65536,
                            65537,
                            1000000,
                            1000001,
                            2147483647,
                            2147483648,
                            -2147483648LL,
                            -2147483649LL,
                            4294967295,
                            4294967296,
                            9007199254740993,
                            INT64_MAX,
                            INT64_MIN};

// Numbers spelled as strings, and the names patches use.
const char* const spelledNumbers[] = {"NaN",       "nan",   "-nan", "inf", "-inf", "Infinity",
                                      "-Infinity", "1e400", "",     "0",   "-1",   " "};
const char* const names[] = {"Voice/Active",
                             "Voice/Gate",
                             "Voice/Pitch",
                             "Voice/Trigger",
                             "Voice/Velocity",
                             "Fourstage",
                             "Gatespan",
                             "Bivox",
                             "Hushgate",
                             "Tallystep",
                             "Kolvandra ADSR",
                             "XLQ_Gatespan",
                             "XLQ_Bivox",
                             "KVD Hushgate",
                             "Kolvandra Tallystep",
                             "a.b",
                             "x[0]",
                             "[",
                             "]",
                             ".",
                             "..",
                             "/",
                             "\\",
                             "..\\x",
                             "constant",
                             "steps",
                             "ramps",
                             "gates",
                             "triggers",
                             "sine",
                             "saw",
                             "square",
                             "noise",
                             "wav",
                             "pcm16_mono.wav",
                             "pcm16_quad.wav",
                             "float32_stereo.wav",
                             "pcm24_stereo.flac",
                             "\xC3\xA9",
                             "\xF0\x9F\x8E\xB9"};

// Put behind a number inside a string: "e3s" turns "1" into "1e3s", an exponent running into a
// unit, and the empty one leaves the number bare.
const char* const units[] = {"s", "ms", "", " s", "S", "us", "samples", "e3s", "s "};

// Every value of the document, the document itself first.
void collect(json& value, std::vector<json*>& values) {
    // The pointers lead into the tree itself and hold only until the tree is changed, so a list
    // serves for one mutation.
    values.push_back(&value);
    if (value.is_structured())
        for (json& child : value)
            collect(child, values);
}

void collectStrings(const json& value, std::vector<std::string>& strings) {
    // Marked texts are left out. Used as a key or repeated, one would lose its quotes in written
    // and leave invalid JSON.
    if (value.is_string() && value.get<std::string>().rfind(rawMark, 0) != 0)
        strings.push_back(value.get<std::string>());
    // Keys are gathered too, so a key can turn up as a value and a value as a key.
    if (value.is_object())
        for (const auto& item : value.items())
            strings.push_back(item.key());
    if (value.is_structured())
        for (const json& child : value)
            collectStrings(child, strings);
}

template <typename T, size_t N> const T& pick(const T (&table)[N], Random& random) {
    return table[random() % N];
}

// Gives 0 for n = 0 instead of dividing by it; the caller must still not index an empty container
// with that.
size_t below(size_t n, Random& random) {
    return n == 0 ? 0 : random() % n;
}

// old matters in one case only, which nudges it. The others replace it with a listed number, a
// marked text or a string with a unit.
json number(const json& old, Random& random) {
    switch (random() % 5) {
    case 0:
        return rawMark + pick(rawNumbers, random);
    case 1:
        return pick(numbers, random);
    case 2:
        return pick(integers, random);
    case 3:
        // Done in unsigned arithmetic, where overflow is defined: INT64_MAX + 1 comes out as
        // INT64_MIN, and negating INT64_MIN gives it back.
        if (old.is_number_integer()) {
            // Wrapping around at the limits, as the reader must take any of them.
            const uint64_t v = uint64_t(old.get<int64_t>());
            const int64_t nudged[] = {int64_t(v + 1), int64_t(v - 1),    int64_t(0 - v),
                                      int64_t(v * 2), int64_t(v * 1000), old.get<int64_t>() / 2};
            return pick(nudged, random);
        }
        if (old.is_number()) {
            const double v = old.get<double>();
            // A large value may overflow to infinity here, which the library writes as null.
            const double nudged[] = {v + 1, v - 1, -v, v * 2, v / 2, v * 1000, v / 3};
            return pick(nudged, random);
        }
        return pick(integers, random);
    default:
        return std::to_string(pick(integers, random)) + pick(units, random);
    }
}

// strings must not be empty, as elements are taken from it by index; mutate adds an "x" when the
// document has none.
json text(const std::vector<std::string>& strings, Random& random) {
    switch (random() % 4) {
    case 0:
        return random() % 2 ? pick(spelledNumbers, random) : pick(names, random);
    case 1: {
        const char* const amounts[] = {"0",
                                       "1",
                                       "-1",
                                       "1e9",
                                       "1e400",
                                       "nan",
                                       "inf",
                                       "0.5",
                                       "999999",
                                       "1e-9",
                                       "9223372036854775807",
                                       ".",
                                       "1e308"};
        return std::string(pick(amounts, random)) + pick(units, random);
    }
    case 2: {
        const std::string& s = strings[below(strings.size(), random)];
        // An empty string would make the division below one by zero, and repeating it would add
        // nothing.
        const std::string piece = s.empty() ? std::string("x") : s;
        // As with an array's elements: a string repeated out of one repeated before would
        // grow by a factor of 200 a step.
        const size_t most = std::max<size_t>(1, mostGrowth / piece.size());
        std::string repeated;
        for (size_t k = std::min<size_t>(1 + random() % 200, most); k > 0; --k)
            repeated += piece;
        return repeated;
    }
    default:
        return strings[below(strings.size(), random)];
    }
}

// Three draws in five give a number, one a text, and one a value of another type, for readers that
// expect a certain type in this place.
json scalar(const json& old, const std::vector<std::string>& strings, Random& random) {
    switch (random() % 5) {
    case 0:
        return text(strings, random);
    case 1: {
        const json others[] = {nullptr, true, false, json::object(), json::array()};
        return pick(others, random);
    }
    default:
        return number(old, random);
    }
}

void mutate(json& document, Random& random) {
    std::vector<json*> values;
    collect(document, values);
    std::vector<std::string> strings;
    collectStrings(document, strings);
    if (strings.empty()) strings.push_back("x");
    // value is the target and other the donor. They are drawn separately, so they may be the same
    // value, or one may contain the other.
    json& value = *values[below(values.size(), random)];
    const json& other = *values[below(values.size(), random)];
    switch (random() % 8) {
    case 0: // another part of the document in its place
        // The explicit copy is complete before the assignment destroys the old content, which
        // other may be part of.
        value = json(other);
        return;
    case 1: // nested
        // The object form uses the document's first collected string as its key.
        value = random() % 2 ? json::array({value}) : json::object({{strings[0], value}});
        return;
    case 2: // replaced by one of its own
        // A scalar or an empty container has nothing to put in its place and stays as it is.
        if (value.is_structured() && !value.empty())
            value = json(*std::next(value.begin(), std::ptrdiff_t(below(value.size(), random))));
        return;
    case 3:
        if (value.is_array() && !value.empty()) {
            const size_t at = below(value.size(), random);
            // A copy, because inserting can move the array's storage and would leave a reference
            // dangling.
            const json element = value[at];
            const size_t repeats[] = {1, 2, 15, 255, 4095};
            // Repeated no further than the input could hold, so that mutations that follow
            // one another do not multiply a document into gigabytes.
            const size_t most = std::max<size_t>(1, mostGrowth / (element.dump().size() + 1));
            for (size_t k = std::min(pick(repeats, random), most); k > 0; --k)
                value.insert(value.begin() + std::ptrdiff_t(at), element);
            return;
        }
        break;
    case 4:
        if (value.is_array() && !value.empty()) {
            value.erase(below(value.size(), random));
            return;
        }
        if (value.is_object() && !value.empty()) {
            value.erase(std::next(value.begin(), std::ptrdiff_t(below(value.size(), random))));
            return;
        }
        break;
    case 5: // a member added, copied from elsewhere, or renamed
        if (value.is_object()) {
            // The string may already be a key of this object; its member is then overwritten
            // instead of a new one being added.
            std::string key = strings[below(strings.size(), random)];
            if (random() % 2 && !value.empty()) {
                auto member = std::next(value.begin(), std::ptrdiff_t(below(value.size(), random)));
                // Copied before the erase, which invalidates the iterator. With the erase this is
                // a renaming that moves the member to the end; without it, the value stands under
                // both keys.
                json moved = *member;
                if (random() % 2) value.erase(member);
                value[key] = std::move(moved);
            } else {
                // Since C++17 the right side of an assignment is evaluated first, so other is
                // copied before value[key] can add a member and move the rest.
                value[key] = random() % 2 ? json(other) : scalar(json(), strings, random);
            }
            return;
        }
        break;
    default:
        break;
    }
    // Reached by the default cases, and by the array and object cases when the target was of the
    // wrong type or empty. A container is left unchanged here.
    if (!value.is_structured()) value = scalar(value, strings, random);
}

// The document's text with the raw numbers in place of their marked strings.
std::string written(const json& document) {
    // Compact output on one line. The ignore handler drops invalid UTF-8 where the default one
    // would throw.
    std::string text = document.dump(-1, ' ', false, json::error_handler_t::ignore);
    const std::string quotedMark = "\"" + rawMark;
    // {"a":"@@raw@@1e400"} becomes {"a":1e400}. The search goes on from the same place, and since
    // each pass removes the two quotes it matched, it comes to an end.
    for (size_t at = text.find(quotedMark); at != std::string::npos;
         at = text.find(quotedMark, at)) {
        // The listed raw numbers contain no quote, so the next one closes the string.
        const size_t end = text.find('"', at + quotedMark.size());
        text.replace(at, end + 1 - at,
                     text.substr(at + quotedMark.size(), end - at - quotedMark.size()));
    }
    return text;
}

} // namespace

size_t mutateJson(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    Random random(seed);
    // The last argument turns exceptions off: bad input gives a discarded value, tested on the
    // next line.
    json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded() || random() % 16 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each attempt starts from the parsed input again, so that growth in a rejected one is not
        // carried over. The generator runs on, which makes the attempts differ.
        json mutated = document;
        for (unsigned n = 1 + random() % 4; n > 0; --n)
            mutate(mutated, random);
        const std::string text = written(mutated);
        // The buffer has room for maxSize bytes, so a longer text must not be copied and is not
        // cut either, which would break the JSON.
        if (text.size() <= maxSize) {
            std::memcpy(data, text.data(), text.size());
            return text.size();
        }
    }
    // All four texts were too long. Nothing has been written to data by then, so the byte mutation
    // works on the original input.
    return LLVMFuzzerMutate(data, size, maxSize);
}

} // namespace mpfuzz
