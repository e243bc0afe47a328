// A small, strict reader of the XML documents the host reads, such as module descriptions:
// UTF-8 text into a tree of elements and their attributes. It reads elements, attributes with
// the five predefined entities and character references, and whitespace between elements; it
// skips the XML declaration and processing instructions, and keeps of the comments the one
// right before an element, as that element's note. Text inside or around the
// elements, CDATA sections and document type declarations are refused, as is every departure
// from well-formed XML, with the line and column where it is.
#pragma once

#include <string>
#include <vector>

namespace mphost {

struct XmlAttribute {
    std::string name, value; // the value with its references replaced
};

struct XmlElement {
    std::string name;
    std::vector<XmlAttribute> attributes; // in document order, no name twice
    std::vector<XmlElement> children;
    int line = 0;        // of the start tag, counted from 1
    std::string comment; // the text of the comment right before the start tag, if any

    // The value of the named attribute, or null when the element has none of that name.
    const std::string* attribute(const std::string& attributeName) const;
};

struct XmlDocument {
    XmlElement root;
    std::string error; // "line 3, column 7: ..." for a document not read, else empty
};

// Elements nest at most this deep, so that a hostile document cannot exhaust the stack of
// whoever walks or destroys the tree.
constexpr int maxXmlDepth = 256;

XmlDocument readXml(const std::string& text);

} // namespace mphost
