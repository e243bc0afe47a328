/*
 * Turns the XML text of a module description into plugin and pin records and gathers readable
 * messages about what breaks the expected form. parseDescription has the text read into an element
 * tree, then hands each Plugin element to a Checker, which descends through the Audio and GUI
 * sides to the single pins. Faults found on the way do not stop the walk: a message goes into the
 * document's error list and the faulty record is kept, so a caller has to look at the errors
 * before relying on the plugins. Only unreadable XML or a wrong root element ends the work early.
 */
#include "description/module_description.h"

#include "description/xml_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

namespace mphost {
namespace {

// Gives a value only when the whole text is a decimal number that fits 32 bits. The parse runs in
// long long, so 3000000000 is still read exactly and then refused by the range test.
std::optional<int32_t> parseInt(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A nonzero *end means characters were left over, as in "12a", or that no digit was found at
    // all.
    if (*end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

std::optional<double> parseFloat(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan" and returns infinity on overflow. Refusing these keeps
    // NaN free to mean "not given" in Checker::number.
    if (*end != 0 || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The values of an item list «Off,Low=10,High»: names count up from 0 unless one gives its
// own value after "=".
std::optional<std::vector<int32_t>> parseItems(const std::string& text) {
    std::vector<int32_t> values;
    int64_t next = 0;
    size_t start = 0;
    // The comparison includes text.size() so that a trailing comma yields one more, empty piece
    // and is refused; without a trailing comma, start ends up one past the size and the loop
    // stops.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece = text.substr(start, comma - start);
        const size_t equals = piece.find('=');
        if (piece.empty() || equals == 0) return std::nullopt;
        if (equals != std::string::npos) {
            const auto value = parseInt(piece.substr(equals + 1));
            if (!value) return std::nullopt;
            next = *value;
        }
        values.push_back(int32_t(next));
        next = int64_t(int32_t(next)) + 1;
        start = comma + 1;
    }
    return values;
}

// A value goes into a message up to this many bytes: it can be as long as the document, and
// many messages can repeat it.
constexpr size_t shownLength = 80;
// The messages kept; the rest are counted.
constexpr size_t shownErrors = 20;

// The text, cut after shownLength bytes (at the start of a character) with an ellipsis.
std::string shortened(const std::string& text) {
    if (text.size() <= shownLength) return text;
    size_t cut = shownLength;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character starts at
    // byte 79, byte 80 is its second half, so the cut moves back to 79 and drops the character
    // whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

// A comment's lines without their indentation and without the blank lines around them.
std::string noteOf(const std::string& comment) {
    std::istringstream lines(comment);
    std::string note, line;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        // Blank lines between two lines of text are dropped too, so paragraphs of a comment end up
        // directly below each other.
        if (first == std::string::npos) continue;
        const size_t last = line.find_last_not_of(" \t\r");
        note += (note.empty() ? "" : "\n") + line.substr(first, last - first + 1);
    }
    return note;
}

class Checker {
public:
    // Refers to the list of the document being built, which therefore has to outlive the checker.
    std::vector<std::string>& errors;
    size_t unshown = 0;

    // With 25 faults, the first 20 are stored and unshown reaches 5; finish then adds "... and 5
    // more" as entry 21.
    void fail(const std::string& where, const std::string& what) {
        if (errors.size() < shownErrors)
            errors.push_back(where + ": " + what);
        else
            ++unshown;
    }

    // The count of the messages not kept, as the last message.
    void finish() {
        // Pushes directly, because fail would only count this message once the list is full.
        if (unshown > 0) errors.push_back("... and " + std::to_string(unshown) + " more");
    }

    // The attribute's value, empty when the element has none of that name.
    static std::string value(const XmlElement& node, const char* attribute) {
        // An absent attribute and an empty one look the same in the result; where the difference
        // matters, callers ask node.attribute itself.
        const std::string* found = node.attribute(attribute);
        return found ? *found : std::string();
    }

    void onlyAttributes(const XmlElement& node, const std::set<std::string>& allowed,
                        const std::string& where) {
        for (const XmlAttribute& a : node.attributes)
            if (!allowed.count(a.name))
                fail(where, "unknown attribute \"" + shortened(a.name) + "\"");
    }

    // An attribute that is present but empty is reported as missing as well.
    std::string required(const XmlElement& node, const char* attribute, const std::string& where) {
        const std::string found = value(node, attribute);
        if (found.empty()) fail(where, std::string("missing ") + attribute);
        return found;
    }

    // A default, minimum or maximum of an int or float pin; NaN when the pin has none, so
    // that comparisons with it are false.
    double number(const PinDescription& pin, const std::string& text, const char* what,
                  const std::string& where) {
        const double none = std::nan("");
        if (text.empty()) return none;
        if (pin.datatype == "int") {
            if (const auto value = parseInt(text)) return *value;
        } else if (const auto value = parseFloat(text)) {
            return *value;
        }
        fail(where, std::string(what) + " \"" + shortened(text) + "\" is not " +
                        (pin.datatype == "int" ? "an int" : "a float"));
        // After a malformed number the NaN also keeps the range checks from adding messages that
        // would merely follow from the first.
        return none;
    }

    PinDescription pin(const XmlElement& node, bool gui, const std::string& side) {
        PinDescription pin;
        // Uses the id as written, since the messages need a label even when it is no number.
        const std::string where = side + " pin " + shortened(value(node, "id"));
        onlyAttributes(node,
                       {"id", "name", "direction", "datatype", "rate", "hostConnect",
                        "isPolyphonic", "default", "minimum", "maximum", "items"},
                       where);
        const auto id = parseInt(required(node, "id", where));
        if (!id || *id < 0) fail(where, "id is not a decimal pin id");
        // -1 marks an id that could not be parsed; pins leaves negative ids out of its search for
        // duplicates.
        pin.id = id.value_or(-1);
        pin.name = required(node, "name", where);
        pin.direction = required(node, "direction", where);
        pin.datatype = required(node, "datatype", where);
        pin.rate = value(node, "rate");
        pin.note = noteOf(node.comment);
        pin.hostConnect = value(node, "hostConnect");
        pin.isPolyphonic = value(node, "isPolyphonic");
        pin.defaultValue = value(node, "default");
        pin.minimum = value(node, "minimum");
        pin.maximum = value(node, "maximum");
        pin.items = value(node, "items");

        if (pin.direction != "in" && pin.direction != "out")
            fail(where, "direction is neither \"in\" nor \"out\"");
        const std::set<std::string> datatypes{"float", "bool", "int", "text"};
        if (!datatypes.count(pin.datatype))
            fail(where, "unknown datatype \"" + shortened(pin.datatype) + "\"");
        if (pin.datatype == "text" && !gui) fail(where, "text pins exist only on the GUI side");
        if (!pin.rate.empty() && (pin.rate != "audio" || pin.datatype != "float" || gui))
            fail(where, "rate \"audio\" applies only to float pins of the audio side");
        // Looks at the node because pin.hostConnect is empty both when the attribute is absent,
        // which is fine, and when it is written empty, which is not.
        if (node.attribute("hostConnect") && pin.hostConnect.empty())
            fail(where, "empty hostConnect");
        if (node.attribute("isPolyphonic") && pin.isPolyphonic != "true")
            fail(where, "isPolyphonic is not \"true\"");

        const bool ranged = pin.datatype == "int" || pin.datatype == "float";
        if (!ranged && (!pin.minimum.empty() || !pin.maximum.empty()))
            fail(where, "minimum and maximum apply only to int and float pins");
        if (pin.datatype == "bool" && !pin.defaultValue.empty() && pin.defaultValue != "true" &&
            pin.defaultValue != "false")
            fail(where, "a bool default is \"true\" or \"false\"");
        const double none = std::nan("");
        const double low = ranged ? number(pin, pin.minimum, "minimum", where) : none;
        const double high = ranged ? number(pin, pin.maximum, "maximum", where) : none;
        const double initial = ranged ? number(pin, pin.defaultValue, "default", where) : none;
        // A missing bound is NaN and makes its comparison false, so a pin with only minimum 0
        // accepts a default of 5. Equal bounds pass.
        if (low > high) fail(where, "minimum above maximum");
        // Both ends belong to the range: with 0 to 10, a default of 10 passes and 12 is reported.
        if (initial < low || initial > high) fail(where, "default outside the range");

        if (!pin.items.empty()) {
            const auto values = parseItems(pin.items);
            if (pin.datatype != "int")
                fail(where, "items apply only to int pins");
            else if (!values)
                fail(where,
                     "items \"" + shortened(pin.items) + "\" are not a list like Off,Low=10,High");
            else if (!std::isnan(initial) &&
                     std::find(values->begin(), values->end(), int32_t(initial)) == values->end())
                fail(where, "default is none of the items");
        }
        return pin;
    }

    std::vector<PinDescription> pins(const XmlElement& side, bool gui, const std::string& where) {
        std::vector<PinDescription> result;
        // Lives for one side only, so an audio pin and a GUI pin of the same plugin may share an
        // id.
        std::set<int32_t> ids;
        onlyAttributes(side, {}, where);
        for (const XmlElement& child : side.children) {
            if (child.name != "Pin") {
                fail(where, "unknown element <" + shortened(child.name) + ">");
                continue;
            }
            result.push_back(pin(child, gui, where));
            if (result.back().id >= 0 && !ids.insert(result.back().id).second)
                fail(where, "pin id " + std::to_string(result.back().id) + " repeated");
        }
        return result;
    }

    PluginDescription plugin(const XmlElement& node) {
        PluginDescription plugin;
        const std::string where = "plugin \"" + shortened(value(node, "id")) + "\"";
        onlyAttributes(node, {"id", "name", "category"}, where);
        plugin.id = required(node, "id", where);
        plugin.name = required(node, "name", where);
        plugin.category = required(node, "category", where);
        for (const XmlElement& child : node.children) {
            const std::string& name = child.name;
            // Any name but "Audio" selects hasGui here, which is harmless because an unknown name
            // is turned away below before the flag is read or set.
            bool& seen = name == "Audio" ? plugin.hasAudio : plugin.hasGui;
            if (name != "Audio" && name != "GUI") {
                fail(where, "unknown element <" + shortened(name) + ">");
            } else if (seen) {
                fail(where, "more than one <" + name + ">");
            } else {
                // Set before the pins are read, so a side without pins still counts as present. A
                // repeated side is reported and its pins are not read, leaving those of the first
                // in place.
                seen = true;
                (name == "Audio" ? plugin.audioPins : plugin.guiPins) =
                    pins(child, name == "GUI", where + " " + name);
            }
        }
        if (!plugin.hasAudio && !plugin.hasGui) fail(where, "neither <Audio> nor <GUI>");
        return plugin;
    }
};

} // namespace

DescriptionDocument parseDescription(const std::string& xmlText) {
    DescriptionDocument document;
    Checker check{document.errors};
    const XmlDocument xml = readXml(xmlText);
    // The early returns skip finish: a single message has been recorded by then, so nothing can be
    // left uncounted.
    if (!xml.error.empty()) {
        check.fail("document", "not well-formed XML: " + xml.error);
        return document;
    }
    const XmlElement& root = xml.root;
    if (root.name != "PluginList") {
        check.fail("document", "the root element is not <PluginList>");
        return document;
    }
    check.onlyAttributes(root, {}, "PluginList");
    std::set<std::string> ids;
    for (const XmlElement& child : root.children) {
        if (child.name != "Plugin") {
            check.fail("PluginList", "unknown element <" + shortened(child.name) + ">");
            continue;
        }
        document.plugins.push_back(check.plugin(child));
        if (!ids.insert(document.plugins.back().id).second)
            check.fail("PluginList",
                       "plugin id \"" + shortened(document.plugins.back().id) + "\" repeated");
    }
    if (document.plugins.empty()) check.fail("PluginList", "no <Plugin>");
    // Has to follow the last check, since faults reported later would be missing from the count.
    check.finish();
    return document;
}

} // namespace mphost
