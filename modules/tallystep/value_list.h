// Tallystep's value list, read from its item text. Two forms:
//   «range 0,10»        the integers lo to hi, none if hi < lo
//   «Off,Low=10,High»   comma-separated entries counting up from 0 unless one gives its own
//                       value after "="; the names play no part
// A step needs only the list's ends and the entries next to the current value, so neither
// form is ever built: a range follows from its bounds, and a list is walked once over the
// text. Nothing here allocates or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallystep {

// A decimal integer at the start of text: leading white space (the C locale's: space, tab,
// line feed, vertical tab, form feed, carriage return), an optional sign, then digits up to
// the first other code unit. No digits give 0; values beyond 32 bits saturate.
int32_t readInteger(std::u16string_view text);

// What one step needs of a list with at least one entry, for a current value c.
struct Neighbours {
    int32_t first;
    int32_t last;
    // The entry after the last one equal to c; c if that is the last entry; first if no entry
    // equals c.
    int32_t after;
    // The entry before the first one equal to c; first if that is the first entry; last if no
    // entry equals c.
    int32_t before;
};

// The neighbours of current in the list given by itemList; none when the list has no entries.
std::optional<Neighbours> findNeighbours(std::u16string_view itemList, int32_t current);

} // namespace tallystep
