#include "description/xml_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace mphost {

const std::string* XmlElement::attribute(const std::string& attributeName) const {
    for (const XmlAttribute& a : attributes)
        if (a.name == attributeName) return &a.value;
    return nullptr;
}

namespace {

constexpr char32_t notUtf8 = 0xFFFFFFFF;

// The character whose UTF-8 form starts at text[at], and the length of that form; notUtf8
// for bytes that form none (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, a value past U+10FFFF).
char32_t decodeUtf8(const std::string& text, size_t at, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = 1;
    if (lead < 0x80) return lead;
    // The lead byte's high bits tell how many continuation bytes follow.
    const size_t following = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (following == 0 || lead >= 0xF8) return notUtf8;
    static constexpr char32_t lowest[] = {0, 0x80, 0x800, 0x10000}; // below: an overlong form
    char32_t c = lead & (0x3F >> following);
    // A sequence cut short by the end meets the string's terminating 0, no continuation byte.
    for (size_t i = 1; i <= following; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return notUtf8;
        c = c << 6 | (next & 0x3F);
    }
    if (c < lowest[following] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return notUtf8;
    length = following + 1;
    return c;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The characters XML allows anywhere in a document.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStart(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           (c >= 0xC0 && c <= 0x2FF && c != 0xD7 && c != 0xF7) ||
           (c >= 0x370 && c <= 0x1FFF && c != 0x37E) || c == 0x200C || c == 0x200D ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The value of a hexadecimal or decimal digit, or -1.
int digitValue(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Thrown inside the reader only: where the document departs from XML and how.
struct ReadError {
    size_t at;
    std::string what;
};

class Reader {
public:
    explicit Reader(const std::string& text) : text(text) {}

    XmlElement document() {
        if (startsWith("\xEF\xBB\xBF")) begin = pos = countedTo = lineStart = 3;
        if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF"))
            fail(pos, "a UTF-16 document; only UTF-8 is read");
        if (startsWith("<?xml") && !startsName(pos + 5)) declaration();
        // After the declaration, so that a document in another encoding hears of that first.
        checkCharacters();

        XmlElement root;
        bool haveRoot = false;
        std::vector<XmlElement*> open; // the elements whose end tag is still to come
        std::string comment;           // the last one read, for the element that follows
        while (pos < text.size()) {
            if (isSpace(text[pos])) {
                ++pos;
            } else if (text[pos] != '<') {
                fail(pos,
                     open.empty()
                         ? haveRoot ? "text after the root element" : "text before the root element"
                         : "text inside <" + open.back()->name + ">, where only elements are read");
            } else if (startsWith("<?")) {
                processingInstruction();
            } else if (startsWith("<!")) {
                comment = markupDeclaration();
            } else if (startsWith("</")) {
                if (open.empty()) fail(pos, "an end tag outside the root element");
                endTag(*open.back());
                open.pop_back();
                comment.clear();
            } else {
                if (open.empty() && haveRoot) fail(pos, "a second root element");
                if (open.size() == size_t(maxXmlDepth))
                    fail(pos, "elements nested deeper than " + std::to_string(maxXmlDepth));
                XmlElement& element = open.empty() ? root : open.back()->children.emplace_back();
                haveRoot = true;
                element.comment = std::move(comment);
                comment.clear();
                if (!startTag(element)) open.push_back(&element);
            }
        }
        if (!open.empty())
            fail(pos, "the document ends inside <" + open.back()->name + "> of line " +
                          std::to_string(open.back()->line));
        if (!haveRoot) fail(pos, "no root element");
        return root;
    }

    std::string place(size_t at) {
        const int line = lineAt(at);
        int column = 1;
        for (size_t i = lineStart; i < at; ++i)
            column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

private:
    const std::string& text;
    size_t pos = 0;
    size_t begin = 0; // past a byte-order mark
    // Line counting, moved forward as the reader asks for the places of later positions.
    size_t countedTo = 0, lineStart = 0;
    int line = 1;

    [[noreturn]] static void fail(size_t at, const std::string& what) { throw ReadError{at, what}; }

    [[noreturn]] void expected(const std::string& what) const {
        fail(pos, (pos == text.size() ? "the document ends; expected " : "expected ") + what);
    }

    bool startsWith(const char* s) const { return text.compare(pos, std::strlen(s), s) == 0; }

    // The byte ahead of the position, 0 past the end.
    char peek(size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : 0; }

    bool skipSpace() {
        const size_t start = pos;
        while (isSpace(peek()))
            ++pos;
        return pos != start;
    }

    // A line ends with LF, CR LF or a CR alone.
    int lineAt(size_t at) {
        if (at < countedTo) {
            countedTo = lineStart = begin;
            line = 1;
        }
        for (; countedTo < at; ++countedTo) {
            const char c = text[countedTo];
            if (c == '\n' ||
                (c == '\r' && (countedTo + 1 == text.size() || text[countedTo + 1] != '\n'))) {
                ++line;
                lineStart = countedTo + 1;
            }
        }
        return line;
    }

    void checkCharacters() const {
        size_t length = 0;
        for (size_t at = begin; at < text.size(); at += length) {
            const char32_t c = decodeUtf8(text, at, length);
            if (c == notUtf8) fail(at, "bytes that are not UTF-8");
            if (!isXmlChar(c)) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
                fail(at, std::string("character ") + code + ", which XML does not allow");
            }
        }
    }

    // Whether a name goes on at text[at] (at the end, it does not).
    bool startsName(size_t at) const {
        size_t length = 0;
        return at < text.size() && isNameChar(decodeUtf8(text, at, length));
    }

    std::string name() {
        const size_t start = pos;
        size_t length = 0;
        if (pos < text.size() && isNameStart(decodeUtf8(text, pos, length))) {
            do
                pos += length;
            while (pos < text.size() && isNameChar(decodeUtf8(text, pos, length)));
        }
        if (pos == start) expected("a name");
        return text.substr(start, pos - start);
    }

    // Appends the character of the reference at the position, "&amp;" or "&#233;" or
    // "&#xE9;".
    void reference(std::string& out) {
        const size_t start = pos;
        size_t end = pos + 1;
        while (end < text.size() && (isAsciiAlnum(text[end]) || text[end] == '#'))
            ++end;
        if (end == text.size() || text[end] != ';')
            fail(start, "'&' that starts no reference; the character itself is written &amp;");
        const std::string entity = text.substr(start + 1, end - start - 1);
        pos = end + 1;
        static const std::pair<const char*, char> predefined[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entityName, c] : predefined) {
            if (entity == entityName) {
                out += c;
                return;
            }
        }
        if (entity.size() < 2 || entity[0] != '#') fail(start, "unknown entity &" + entity + ";");
        const int base = entity[1] == 'x' ? 16 : 10;
        const size_t first = base == 16 ? 2 : 1;
        char32_t c = first < entity.size() ? 0 : notUtf8;
        for (size_t i = first; i < entity.size() && c != notUtf8; ++i) {
            const int digit = digitValue(entity[i], base);
            // Past U+10FFFF every value is as wrong as the next: stop growing.
            c = digit < 0 ? notUtf8 : std::min<char32_t>(c * base + digit, 0x110000);
        }
        if (c == notUtf8) fail(start, "&" + entity + "; is no character reference");
        if (!isXmlChar(c)) fail(start, "&" + entity + "; is a character XML does not allow");
        appendUtf8(out, c);
    }

    // A value in single or double quotes. Its line ends and tabs read as spaces, as XML
    // has it; references (such as &#10;) give their characters unchanged.
    std::string attributeValue() {
        const char quote = peek();
        if (quote != '"' && quote != '\'') expected("a value in quotes");
        ++pos;
        std::string value;
        for (char c = peek(); c != quote; c = peek()) {
            if (c == 0) expected(std::string("the closing ") + quote);
            if (c == '<') fail(pos, "'<' inside an attribute value; it is written &lt;");
            if (c == '&') {
                reference(value);
                continue;
            }
            if (c == '\r' && peek(1) == '\n') ++pos;
            value += isSpace(c) ? ' ' : c;
            ++pos;
        }
        ++pos;
        return value;
    }

    // The attribute's '=' and value, the name read.
    std::string afterAttributeName(const std::string& attributeName) {
        skipSpace();
        if (peek() != '=') expected("'=' after \"" + attributeName + "\"");
        ++pos;
        skipSpace();
        return attributeValue();
    }

    // <?xml version="1.0" encoding="utf-8" standalone="yes"?>, the last two optional.
    void declaration() {
        const size_t start = pos;
        pos += 5;
        // The value of the pseudo-attribute if it comes next.
        const auto next = [&](const std::string& attributeName, std::string& value) {
            const size_t mark = pos;
            if (skipSpace() && startsWith(attributeName.c_str())) {
                pos += attributeName.size();
                value = afterAttributeName(attributeName);
                return true;
            }
            pos = mark;
            return false;
        };
        std::string version, encoding, standalone;
        if (!next("version", version)) expected("version=\"1.0\"");
        if (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
            version.find_first_not_of("0123456789", 2) != std::string::npos)
            fail(start, "XML version \"" + version + "\"; only 1.x is read");
        if (next("encoding", encoding) && lowerAscii(encoding) != "utf-8")
            fail(start, "encoding \"" + encoding + "\"; only UTF-8 is read");
        if (next("standalone", standalone) && standalone != "yes" && standalone != "no")
            fail(start, "standalone \"" + standalone + "\" is neither \"yes\" nor \"no\"");
        skipSpace();
        if (!startsWith("?>")) expected("\"?>\" to end the XML declaration");
        pos += 2;
    }

    // <?target anything?>, which tells other programs something and this one nothing.
    void processingInstruction() {
        const size_t start = pos;
        pos += 2;
        const std::string target = name();
        if (target == "xml")
            fail(start, "an XML declaration that is not at the very start of the document");
        if (lowerAscii(target) == "xml") fail(start, "the name <?" + target + " is reserved");
        if (!startsWith("?>") && !skipSpace()) expected("a space or \"?>\" after <?" + target);
        const size_t end = text.find("?>", pos);
        if (end == std::string::npos) fail(start, "a processing instruction that never ends");
        pos = end + 2;
    }

    // <!-- ... -->, in which "--" may not appear, and its text; or a declaration this reader
    // refuses.
    std::string markupDeclaration() {
        const size_t start = pos;
        if (startsWith("<![CDATA[")) fail(start, "a CDATA section; documents here hold no text");
        if (startsWith("<!DOCTYPE")) fail(start, "a document type declaration, which is not read");
        if (!startsWith("<!--")) fail(start, "markup \"<!\" that is no comment");
        const size_t dashes = text.find("--", pos + 4);
        if (dashes == std::string::npos) fail(start, "a comment that never ends");
        if (text.compare(dashes, 3, "-->") != 0) fail(dashes, "\"--\" inside a comment");
        pos = dashes + 3;
        return text.substr(start + 4, dashes - start - 4);
    }

    // Reads a start tag or an empty-element tag; true for the empty-element form.
    bool startTag(XmlElement& element) {
        element.line = lineAt(pos);
        ++pos;
        element.name = name();
        std::set<std::string_view> names;
        while (true) {
            const bool spaced = skipSpace();
            if (startsWith("/>")) {
                pos += 2;
                return true;
            }
            if (startsWith(">")) {
                ++pos;
                return false;
            }
            if (!spaced) expected("a space, \">\" or \"/>\" in <" + element.name + ">");
            const size_t at = pos;
            std::string attributeName = name();
            if (!names.insert(std::string_view(text).substr(at, attributeName.size())).second)
                fail(at, "attribute \"" + attributeName + "\" repeated");
            std::string value = afterAttributeName(attributeName);
            element.attributes.push_back({std::move(attributeName), std::move(value)});
        }
    }

    void endTag(const XmlElement& open) {
        const size_t start = pos;
        pos += 2;
        const std::string closing = name();
        if (closing != open.name)
            fail(start, "</" + closing + "> closes <" + open.name + "> of line " +
                            std::to_string(open.line));
        skipSpace();
        if (peek() != '>') expected("\">\" to end </" + closing + ">");
        ++pos;
    }
};

} // namespace

XmlDocument readXml(const std::string& text) {
    Reader reader(text);
    try {
        return {reader.document(), {}};
    } catch (const ReadError& e) {
        return {{}, reader.place(e.at) + ": " + e.what};
    }
}

} // namespace mphost
