#include "value_list.h"

#include <algorithm>

namespace tallystep {
namespace {

constexpr std::u16string_view rangeWord = u"range";

bool isSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r'); // \t \n \v \f \r
}

int32_t following(int32_t value) {
    return value == INT32_MAX ? INT32_MIN : value + 1; // two's complement, without overflow
}

// «range lo,hi»: the entries are lo, lo + 1, ..., hi, so the neighbours follow from the bounds
// alone, whatever the range's length.
std::optional<Neighbours> rangeNeighbours(std::u16string_view bounds, int32_t c) {
    const int32_t lo = readInteger(bounds);
    const size_t comma = bounds.find(u',');
    // Without a ",", the upper bound is read from the bounds text less its last code unit:
    // «range 10» has lo 10, hi 1 and no entries.
    const std::u16string_view upper =
        comma != bounds.npos ? bounds.substr(comma + 1)
                             : bounds.substr(0, bounds.empty() ? 0 : bounds.size() - 1);
    const int32_t hi = readInteger(upper);
    if (hi < lo) return std::nullopt;

    Neighbours n{lo, hi, lo, hi}; // outside the range: up gives lo, down gives hi
    if (c >= lo && c <= hi) {
        n.after = c < hi ? c + 1 : hi;
        n.before = c > lo ? c - 1 : lo;
    }
    return n;
}

// The neighbours gathered entry by entry in one walk.
class NeighbourWalk {
public:
    explicit NeighbourWalk(int32_t current) : current(current) {}

    void add(int32_t value) {
        if (count == 0) first = value;
        if (previousWasCurrent) after = value;
        if (value == current) {
            if (!found) before = count == 0 ? value : last;
            found = true;
            after = value; // stays c if no entry follows
        }
        previousWasCurrent = value == current;
        last = value;
        ++count;
    }

    std::optional<Neighbours> result() const {
        if (count == 0) return std::nullopt;
        return Neighbours{first, last, found ? after : first, found ? before : last};
    }

private:
    int32_t current;
    int32_t first = 0, last = 0, after = 0, before = 0;
    bool found = false, previousWasCurrent = false;
    size_t count = 0;
};

// «Off,Low=10,High»: a piece ends at the next "," or at the end of the text, and no piece
// starts at the end, so «A,,B» has an empty middle entry and «A,B,» has two entries.
std::optional<Neighbours> listNeighbours(std::u16string_view list, int32_t c) {
    NeighbourWalk walk(c);
    int32_t value = 0;
    bool firstEntry = true;
    for (size_t start = 0; start < list.size();) {
        const size_t end = std::min(list.find(u',', start), list.size());
        const std::u16string_view piece = list.substr(start, end - start);
        const size_t equals = piece.find(u'=');
        if (equals != piece.npos && equals != 0)
            value = readInteger(piece.substr(equals + 1));
        else if (!firstEntry)
            value = following(value);
        walk.add(value);
        firstEntry = false;
        start = end + 1;
    }
    return walk.result();
}

} // namespace

int32_t readInteger(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

    // The magnitude stops growing just past the 32-bit range, so any number of digits fits.
    constexpr int64_t ceiling = int64_t(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        magnitude = std::min(ceiling, magnitude * 10 + (text[i] - u'0'));
    return int32_t(std::clamp<int64_t>(negative ? -magnitude : magnitude, INT32_MIN, INT32_MAX));
}

std::optional<Neighbours> findNeighbours(std::u16string_view itemList, int32_t current) {
    if (itemList.substr(0, rangeWord.size()) != rangeWord) return listNeighbours(itemList, current);
    // The unit after "range", whatever it is, is skipped; «range» alone has no bounds text
    // and no entries.
    if (itemList.size() <= rangeWord.size()) return std::nullopt;
    return rangeNeighbours(itemList.substr(rangeWord.size() + 1), current);
}

} // namespace tallystep
