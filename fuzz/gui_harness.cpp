/*
 * Sends one GUI object up to 64 random deliveries and announcements and predicts each outcome with
 * a separate model. A delivery goes to setPinValue and, for a valid pin, to Model::store with the
 * same bytes. When a step pin is announced, entriesOf parses the stored list, stepped finds the
 * next value, and the object must have sent just that value to GuiHost. The model takes over an
 * expected value at once, without waiting for a delivery. The first mismatch ends the run and is
 * returned as text.
 */
#include "gui_harness.h"

#include "gui_interface.h"
#include "run/host_object.h"
#include "tallystep_pins.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace mpfuzz {
namespace {

using namespace gmpi;

// The host's GUI service, keeping what the module sends.
class GuiHost : public mphost::HostObject {
public:
    // One transmitPinValue call. The bytes are copied, because the sender's buffer need not
    // outlive the call.
    struct Sent {
        int32_t pinId, size, voice;
        std::vector<uint8_t> bytes;
    };

    int32_t MP_STDCALL transmitPinValue(int32_t pinId, int32_t size, const void* data,
                                        int32_t voice) override {
        // The size is recorded as given even when nothing can be copied (null data, or a size of 0
        // or less), so the later check sees what was really passed.
        const auto* p = static_cast<const uint8_t*>(data);
        sent.push_back(
            {pinId, size, voice,
             p && size > 0 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{}});
        return Ok;
    }

    // Cleared before each announcement, so that its length counts what that one call sent.
    std::vector<Sent> sent;
};

// The decimal integer at the start of a text: white space, a sign, digits; saturating at the
// ends of 32 bits. Read here by counting digits rather than by bounding a running sum.
int32_t integerAt(const std::u16string& text, size_t i) {
    // Only the ASCII space and the units 9 to 13 are skipped. U+00A0 is not, so a number behind it
    // reads as 0.
    auto space = [](char16_t u) { return u == u' ' || (u >= u'\t' && u <= u'\r'); };
    while (i < text.size() && space(text[i]))
        ++i;
    bool negative = false;
    // At most one sign is taken: "+-5" stops at the second one and reads as 0.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::string digits;
    // Leading zeros are dropped, so the length of digits is that of the number itself.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        if (!digits.empty() || text[i] != u'0') digits += char(text[i]);
    // Both ends of the range have 10 digits, so 11 or more must lie outside. Up to 10 fit in 64
    // bits, where -2147483649 can be held and then clamped to INT32_MIN.
    if (digits.size() > 10) return negative ? INT32_MIN : INT32_MAX;
    const int64_t magnitude = digits.empty() ? 0 : std::stoll(digits);
    const int64_t value = negative ? -magnitude : magnitude;
    return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The entries of a value list, written out; a long range is kept as its two ends.
struct Entries {
    // In list order, duplicates included. Left empty when longRange is set; lo and hi then stand
    // for the entries.
    std::vector<int32_t> values;
    bool longRange = false;
    int32_t lo = 0, hi = 0;
};

// None means there is nothing to step through. A result that is no long range has at least one
// value, which stepped relies on when it takes the front and the back.
std::optional<Entries> entriesOf(const std::u16string& text) {
    Entries e;
    const std::u16string word = u"range";
    if (text.compare(0, word.size(), word) == 0) {
        if (text.size() <= word.size()) return std::nullopt;
        // The unit after the word is skipped whatever it is. "range" and one more unit leaves
        // empty bounds, which give the single entry 0.
        const std::u16string bounds = text.substr(word.size() + 1);
        e.lo = integerAt(bounds, 0);
        const size_t comma = bounds.find(u',');
        // Without a comma the high end is read from the same text less its last unit: "range 10"
        // gives 10 and 1, hence no entries, but "range -15" gives -15 to -1. On empty bounds
        // size() - 1 wraps around, and substr then takes the nothing there is.
        e.hi = comma != bounds.npos ? integerAt(bounds, comma + 1)
                                    : integerAt(bounds.substr(0, bounds.size() - 1), 0);
        if (e.hi < e.lo) return std::nullopt;
        // Computed in 64 bits, as the distance between the ends of int32 does not fit in 32. The
        // 64-bit counter below also lets the loop end when hi is INT32_MAX.
        e.longRange = int64_t(e.hi) - e.lo > 4096;
        for (int64_t v = e.lo; !e.longRange && v <= e.hi; ++v)
            e.values.push_back(int32_t(v));
        return e;
    }
    // Pieces between commas; none starts at the very end.
    std::vector<std::u16string> pieces;
    // "Off,,On," gives "Off", an empty piece and "On": an empty piece counts as an entry, but a
    // comma at the end opens no new one.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(u',', start);
        if (end == text.npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return std::nullopt;
    // Entries number themselves from 0 and go on from the last explicit value: "Off,Low=7,10"
    // gives 0, 7 and 8. A piece that starts with "=" has no name before it and is counted on like
    // a plain one.
    uint32_t value = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const size_t equals = pieces[k].find(u'=');
        if (equals != pieces[k].npos && equals > 0)
            value = uint32_t(integerAt(pieces[k], equals + 1));
        else if (k > 0)
            value += 1; // wraps past the largest int32 to the smallest
        e.values.push_back(int32_t(value));
    }
    return e;
}

// The value one step from current, or none when the step changes nothing.
std::optional<int32_t> stepped(const Entries& e, int32_t current, bool up, bool wrap) {
    // after and before are the neighbours above and below. They equal current at the ends of the
    // list, and are the first and last entry when current is not in it.
    int32_t first, last, after, before;
    if (e.longRange) {
        first = e.lo;
        last = e.hi;
        const bool inside = current >= e.lo && current <= e.hi;
        after = !inside ? first : current < e.hi ? current + 1 : current;
        before = !inside ? last : current > e.lo ? current - 1 : current;
    } else {
        const std::vector<int32_t>& v = e.values;
        first = v.front();
        last = v.back();
        // With duplicates, up goes on from the last occurrence and down from the first: in 1, 2,
        // 1, 3 a step up from 1 gives 3.
        const auto firstAt = std::find(v.begin(), v.end(), current);
        const auto lastAt = std::find(v.rbegin(), v.rend(), current);
        if (firstAt == v.end()) {
            after = first;
            before = last;
        } else {
            const size_t i = size_t(v.rend() - lastAt) - 1;
            after = i + 1 < v.size() ? v[i + 1] : current;
            before = firstAt == v.begin() ? current : *(firstAt - 1);
        }
    }
    // Wrapping compares values: in 0, 1, 2 a step up from 2 gives 0 with wrap and none without.
    const int32_t next =
        up ? (current == last && wrap ? first : after) : (current == first && wrap ? last : before);
    if (next == current) return std::nullopt;
    return next;
}

// Text made of the pieces value lists are made of, and of odd ones.
std::vector<uint8_t> listBytes(Choices& c) {
    static const std::u16string pieces[] = {
        u"range", u"range ",     u" ",          u",",           u"=",           u"-",
        u"+",     u"0",          u"1",          u"7",           u"10",          u"Off",
        u"Low=",  u"2147483647", u"2147483648", u"-2147483648", u"-2147483649", u"99999999999",
        u"\t",    u"\r\n",       u"\u00A0",     u"\u2028",      u"\uFFFF",      u"=-5"};
    std::u16string text;
    for (uint32_t n = c.below(12); n > 0; --n)
        text += c.pick(pieces);
    std::vector<uint8_t> bytes;
    // Low byte first, the order in which Model::store joins them again.
    for (char16_t u : text) {
        bytes.push_back(uint8_t(u & 0xFF));
        bytes.push_back(uint8_t(u >> 8));
    }
    return bytes;
}

// What setPinValue stores, by the rules of the pin's type.
struct Model {
    int32_t value = 0;
    std::u16string list;
    bool stepUp = false, stepDown = false, wrap = false;

    void store(int32_t pinId, const uint8_t* data, int32_t size) {
        // Null data or a size of 0 or less counts as an empty delivery, which sets the pin to 0,
        // false or an empty list instead of leaving it alone.
        const int32_t usable = data && size > 0 ? size : 0;
        // Missing bytes count as zeros, without sign extension, and bytes past the fourth are
        // ignored: the single byte 0xFF gives 255.
        auto integer = [&] {
            uint32_t bits = 0;
            for (int32_t i = 0; i < std::min(usable, 4); ++i)
                bits |= uint32_t(data[i]) << (8 * i);
            return int32_t(bits);
        };
        // Four bytes are read as an integer, any other size by its first byte alone: 0, 1, 0, 0 is
        // true, while 0, 1 is false.
        const bool flag = usable == 4 ? integer() != 0 : usable > 0 && data[0] != 0;
        switch (pinId) {
        case tallystep::Value:
            value = integer();
            break;
        case tallystep::ItemList:
            list.clear();
            // A last odd byte is dropped: 5 bytes give 2 units.
            for (int32_t i = 0; i + 1 < usable; i += 2)
                list += char16_t(data[i] | data[i + 1] << 8);
            break;
        case tallystep::StepUp:
            stepUp = flag;
            break;
        case tallystep::StepDown:
            stepDown = flag;
            break;
        case tallystep::Wrap:
            wrap = flag;
            break;
        }
    }
};

bool isPin(int32_t pinId) {
    return pinId >= 0 && pinId < tallystep::PinCount;
}

} // namespace

std::string runTallystep(IMpFactory& factory, Choices& c) {
    GuiHost host;
    IMpUserInterface* gui = nullptr;
    if (factory.createInstance(u"Kolvandra Tallystep", SubTypeGui, host.unknown(),
                               reinterpret_cast<void**>(&gui)) != Ok ||
        !gui)
        return "createInstance failed";
    Model model;
    const int32_t hostilePins[] = {-1, tallystep::PinCount, INT32_MIN, INT32_MAX};
    std::string problem;
    for (int step = 0; step < 64 && !c.exhausted() && problem.empty(); ++step) {
        const int32_t pinId =
            c.oneIn(8) ? c.pick(hostilePins) : c.between(0, tallystep::PinCount - 1);
        // The model ignores the voice, so no voice may change an outcome, and a step must be sent
        // with voice 0.
        const int32_t voice = c.oneIn(4) ? int32_t(c.bits(4)) : 0;
        if (c.flip()) {
            std::vector<uint8_t> bytes;
            if (pinId == tallystep::ItemList && c.flip()) {
                bytes = listBytes(c);
            } else {
                bytes.resize(c.below(c.oneIn(8) ? 256 : 9));
                for (uint8_t& b : bytes)
                    b = uint8_t(c.bits(1));
            }
            const int32_t sizes[] = {INT32_MIN, -1, 0, int32_t(bytes.size()) + 1, INT32_MAX};
            // Mostly the bytes' own size; a bigger one only without bytes to read.
            const bool noData = c.oneIn(8);
            int32_t size = int32_t(bytes.size());
            if (c.oneIn(8)) size = c.pick(sizes);
            // With data present the size is cut to the real length, as the object may read that
            // many bytes. Negative sizes pass through.
            if (!noData && size > int32_t(bytes.size())) size = int32_t(bytes.size());
            // Exactly the bytes, so that a read past them is caught.
            std::unique_ptr<uint8_t[]> stored(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), stored.get());
            const uint8_t* data = noData ? nullptr : stored.get();
            const int32_t result = gui->setPinValue(pinId, voice, size, data);
            if (result != (isPin(pinId) ? Ok : Failed))
                problem = "setPinValue of pin " + std::to_string(pinId) + " gave " +
                          std::to_string(result);
            if (isPin(pinId)) model.store(pinId, data, size);
            continue;
        }
        host.sent.clear();
        const int32_t result = gui->announcePin(pinId, voice);
        if (result != (isPin(pinId) ? Ok : Failed)) {
            problem =
                "announcePin of pin " + std::to_string(pinId) + " gave " + std::to_string(result);
            break;
        }
        // A step happens when its pin is announced while the stored flag is off; announcing it
        // with the flag on must send nothing.
        std::optional<int32_t> expected;
        const bool up = pinId == tallystep::StepUp && !model.stepUp;
        const bool down = pinId == tallystep::StepDown && !model.stepDown;
        if (up || down)
            if (const auto entries = entriesOf(model.list))
                expected = stepped(*entries, model.value, up, model.wrap);
        if (expected) model.value = *expected;
        if (host.sent.size() != (expected ? 1u : 0u)) {
            problem = "announcing pin " + std::to_string(pinId) + " sent " +
                      std::to_string(host.sent.size()) + " values, the model " +
                      (expected ? "one" : "none");
            break;
        }
        if (!expected) continue;
        const GuiHost::Sent& sent = host.sent[0];
        // The sent bytes are decoded by the same rules as a delivery, so a short value is still
        // readable for the message.
        Model got;
        got.store(tallystep::Value, sent.bytes.data(), sent.size);
        if (sent.pinId != tallystep::Value || sent.size != 4 || sent.voice != 0 ||
            got.value != *expected)
            problem = "a step sent pin " + std::to_string(sent.pinId) + ", " +
                      std::to_string(sent.size) + " bytes, value " + std::to_string(got.value) +
                      "; the model steps to " + std::to_string(*expected);
    }
    // Creation gave the one reference this function holds, so its release must leave 0, however
    // the loop ended.
    const int32_t left = gui->release();
    if (problem.empty() && left != 0)
        problem = "release left " + std::to_string(left) + " references";
    return problem;
}

} // namespace mpfuzz
