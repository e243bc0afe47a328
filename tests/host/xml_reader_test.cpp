// The host's XML reader: the trees it reads from well-formed documents, and the place and kind
// of every departure it refuses.
#include "description/xml_reader.h"

#include <gtest/gtest.h>

namespace {

using mphost::maxXmlDepth;
using mphost::readXml;
using mphost::XmlElement;

// An element as name@line, its attributes name="value" in order, its children in braces.
std::string shape(const XmlElement& element) {
    // Attribute values go in as they were read, with nothing escaped, so a value holding a quote
    // shows it bare: v="&amp;quot;" in terms of the document comes out as v=""". The line number
    // is part of the text, so each expected shape checks the reader's line counting along with its
    // tree. Comments of elements are left out; KeepsTheCommentBeforeAnElement checks those.
    std::string text = element.name + "@" + std::to_string(element.line);
    for (const mphost::XmlAttribute& a : element.attributes)
        text += " " + a.name + "=\"" + a.value + "\"";
    // A leaf ends here without braces, so <a/> and <a></a > both give "a@1".
    if (element.children.empty()) return text;
    text += "{";
    // The first child is told by its address, so the loop must run over references: a copy would
    // never sit at the address of front(), and a comma would stand before the first child too. For
    // <a><b><c/></b><d/><b/></a> the text is a@1{b@1{c@1},d@1,b@1}.
    for (const XmlElement& child : element.children)
        text += (&child == &element.children.front() ? "" : ",") + shape(child);
    return text + "}";
}

TEST(XmlReader, ReadsWellFormedDocuments) {
    const struct {
        // These are C strings, so a document here cannot hold a zero byte;
        // ReadsTheWholeLengthZeroBytesIncluded covers that. Where a \x escape is followed by a
        // character that is also a hex digit, the literal is split in two: "\x80C" would otherwise
        // be read as one longer escape.
        const char *name, *document, *shape;
    } cases[] = {
        {"one empty element", "<a/>", "a@1"},
        {"start and end tag, space before the end tag's >", "<a></a >", "a@1"},
        {"declaration, comments, instructions and CR LF line ends",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- before -->\r\n<?app run?>\r\n<a>\r\n"
         "  <!-- inside --><b x='1' y=\"2\"/>\r\n  <?app?>\r\n</a>\r\n<!-- after -->\r\n",
         "a@4{b@5 x=\"1\" y=\"2\"}"},
        {"every part of the declaration",
         "<?xml version='1.0' encoding='utf-8' standalone='yes' ?><a/>", "a@1"},
        {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "a@1"},
        {"lone CR line ends", "<a>\r<b/>\r\r<c/></a>", "a@1{b@2,c@4}"},
        {"nested elements in order", "<a><b><c/></b><d/><b/></a>", "a@1{b@1{c@1},d@1,b@1}"},
        {"attributes in document order, space around =", "<a  z = \"1\"\ty\n=\n'2' />",
         "a@1 z=\"1\" y=\"2\""},
        {"empty value", "<a v=\"\"/>", "a@1 v=\"\""},
        {"predefined entities", "<a v=\"&amp;&lt;&gt;&quot;&apos;\"/>", "a@1 v=\"&<>\"'\""},
        {"character references as UTF-8", "<a v=\"&#65;&#x42;&#xe9;&#x20AC;&#x1F600;&#0067;\"/>",
         "a@1 v=\"AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
         "C\""},
        {"the other quote inside a value", "<a v='say \"hi\"' w=\"it's\"/>",
         "a@1 v=\"say \"hi\"\" w=\"it's\""},
        {"> inside a value", "<a v=\"a>b\"/>", "a@1 v=\"a>b\""},
        {"line ends and tabs in a value read as spaces", "<a v=\"x\ty\r\nz\n.\r!\"/>",
         "a@1 v=\"x y z . !\""},
        {"referenced line ends and tabs stay", "<a v=\"&#10;&#9;&#13;\"/>", "a@1 v=\"\n\t\r\""},
        {"UTF-8 text in a value", "<a v=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"/>",
         "a@1 v=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"names with prefixes, digits, - . _ and letters past ASCII",
         "<ns:a-1.b_c \xC3\xA9t\xC3\xA9=\"1\"></ns:a-1.b_c>",
         "ns:a-1.b_c@1 \xC3\xA9t\xC3\xA9=\"1\""},
        {"an instruction whose name only starts with xml", "<?xml-stylesheet href=\"s\"?><a/>",
         "a@1"},
        {"a comment with single dashes", "<a><!-- a - b --></a>", "a@1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = readXml(c.document);
        // The reader reports a refusal in error and leaves it empty on success. EXPECT rather than
        // ASSERT lets the remaining cases run after one fails.
        EXPECT_EQ(document.error, "");
        EXPECT_EQ(shape(document.root), c.shape);
    }
}

// An element's comment is the one right before its start tag, with nothing but space between:
// not one before an end tag, nor one of an earlier sibling.
TEST(XmlReader, KeepsTheCommentBeforeAnElement) {
    // The text between the comment marks is kept whole, with its outer spaces. Two comments stand
    // before <d>, and the later one counts; the one inside <d> has only an end tag after it and
    // must not replace it.
    const auto document = readXml("<!-- root --><a>\n  <!-- one -->\n  <b/>\n  <c/>\n"
                                  "  <!-- first --><!-- second --><d><!-- last --></d>\n</a>");
    ASSERT_EQ(document.error, "");
    // A reference into document, so it is valid only as long as document lives.
    const auto& a = document.root;
    EXPECT_EQ(a.comment, " root ");
    // This has to stop the test when the count is wrong, since the lines below index children 0 to
    // 2.
    ASSERT_EQ(a.children.size(), 3u);
    EXPECT_EQ(a.children[0].comment, " one ");
    // The comment " one " was used up by <b/>, so its sibling <c/> starts with none.
    EXPECT_EQ(a.children[1].comment, "");
    EXPECT_EQ(a.children[2].comment, " second ");
}

// attribute() gives a pointer: null for a name the element lacks, and a pointer to an empty string
// for one written as e="". Callers can thus tell the two apart, but must check for null before
// they read the value.
TEST(XmlReader, TellsAnEmptyAttributeFromAMissingOne) {
    const auto document = readXml("<a e=\"\" f=\"1\"/>");
    ASSERT_EQ(document.error, "");
    // ASSERT, because the next line follows the pointer.
    ASSERT_NE(document.root.attribute("e"), nullptr);
    EXPECT_EQ(*document.root.attribute("e"), "");
    ASSERT_NE(document.root.attribute("f"), nullptr);
    EXPECT_EQ(*document.root.attribute("f"), "1");
    EXPECT_EQ(document.root.attribute("g"), nullptr);
}

// The whole message is compared, so its wording and its place are both fixed. Columns start at 1
// and count characters: in <a é="1" é="2"/> the second é is at column 10, though it is the
// eleventh byte. Something never closed is placed where it starts if it is a comment or an
// instruction, but at the document's end if it is an element, a tag or a value.
TEST(XmlReader, NamesThePlaceAndKindOfEveryDeparture) {
    const struct {
        // Some documents sit right at a boundary. 1114112 is 0x110000, the first number past
        // U+10FFFF. &#x100000000041; would leave 0x41, a plain A, if its value were cut to 32
        // bits, so it shows that large numbers do not wrap into allowed ones.
        const char *name, *document, *error;
    } cases[] = {
        {"empty", "", "line 1, column 1: no root element"},
        {"only a declaration and a comment", "<?xml version=\"1.0\"?>\n<!-- c -->\n",
         "line 3, column 1: no root element"},
        {"second root", "<a/>\n<b/>", "line 2, column 1: a second root element"},
        {"text before the root", "x<a/>", "line 1, column 1: text before the root element"},
        {"text after the root", "<a/>\n x", "line 2, column 2: text after the root element"},
        {"text inside an element", "<a>\n <b>x</b></a>",
         "line 2, column 5: text inside <b>, where only elements are read"},
        {"reference as text", "<a>&amp;</a>",
         "line 1, column 4: text inside <a>, where only elements are read"},
        {"end tag that closes another", "<a>\n  <b>\n  </c>\n</a>",
         "line 3, column 3: </c> closes <b> of line 2"},
        {"end tag counted over CR LF", "<a>\r\n\r\n<b>\r\n</a>",
         "line 4, column 1: </a> closes <b> of line 3"},
        {"end tag of nothing", "</a>", "line 1, column 1: an end tag outside the root element"},
        {"unclosed element", "<a>\n<b>\n",
         "line 3, column 1: the document ends inside <b> of line 2"},
        {"end tag without >", "<a></a",
         "line 1, column 7: the document ends; expected \">\" to end </a>"},
        {"document ends in a tag", "<a b=\"1\"",
         "line 1, column 9: the document ends; expected a space, \">\" or \"/>\" in <a>"},
        {"document ends in a value", "<a b=\"1",
         "line 1, column 8: the document ends; expected the closing \""},
        {"tag name not a name", "<a><1b/></a>", "line 1, column 5: expected a name"},
        {"space after <", "< a/>", "line 1, column 2: expected a name"},
        {"space inside />", "<a/ >", "line 1, column 3: expected a space, \">\" or \"/>\" in <a>"},
        {"repeated attribute", "<a\n x=\"1\" x=\"2\"/>",
         "line 2, column 8: attribute \"x\" repeated"},
        {"columns count characters, not bytes", "<a \xC3\xA9=\"1\" \xC3\xA9=\"2\"/>",
         "line 1, column 10: attribute \"\xC3\xA9\" repeated"},
        {"value without quotes", "<a x=1/>", "line 1, column 6: expected a value in quotes"},
        {"attribute without value", "<a x/>", "line 1, column 5: expected '=' after \"x\""},
        {"attributes without space between", "<a x=\"1\"y=\"2\"/>",
         "line 1, column 9: expected a space, \">\" or \"/>\" in <a>"},
        {"< inside a value", "<a x=\"1<2\"/>",
         "line 1, column 8: '<' inside an attribute value; it is written &lt;"},
        {"unknown entity", "<a x=\"&nbsp;\"/>", "line 1, column 7: unknown entity &nbsp;"},
        {"& alone", "<a x=\"R&D\"/>",
         "line 1, column 8: '&' that starts no reference; the character itself is written &amp;"},
        {"entity without ;", "<a x=\"&amp\"/>",
         "line 1, column 7: '&' that starts no reference; the character itself is written &amp;"},
        {"reference without digits", "<a x=\"&#x;\"/>",
         "line 1, column 7: &#x; is no character reference"},
        {"decimal reference with a letter", "<a x=\"&#6A;\"/>",
         "line 1, column 7: &#6A; is no character reference"},
        {"hexadecimal reference with a capital X", "<a x=\"&#X41;\"/>",
         "line 1, column 7: &#X41; is no character reference"},
        {"reference to 0", "<a x=\"&#0;\"/>",
         "line 1, column 7: &#0; is a character XML does not allow"},
        {"reference to a surrogate", "<a x=\"&#xD800;\"/>",
         "line 1, column 7: &#xD800; is a character XML does not allow"},
        {"reference past U+10FFFF", "<a x=\"&#1114112;\"/>",
         "line 1, column 7: &#1114112; is a character XML does not allow"},
        {"reference far past U+10FFFF", "<a x=\"&#x100000000041;\"/>",
         "line 1, column 7: &#x100000000041; is a character XML does not allow"},
        {"-- inside a comment", "<a><!-- a -- b --></a>",
         "line 1, column 11: \"--\" inside a comment"},
        {"comment ending in --->", "<a><!-- a ---></a>",
         "line 1, column 11: \"--\" inside a comment"},
        {"comment that never ends", "<a>\n<!-- a </a>",
         "line 2, column 1: a comment that never ends"},
        {"CDATA section", "<a><![CDATA[x]]></a>",
         "line 1, column 4: a CDATA section; documents here hold no text"},
        {"document type declaration", "<!DOCTYPE a>\n<a/>",
         "line 1, column 1: a document type declaration, which is not read"},
        {"other <! markup", "<a><!ELEMENT a></a>",
         "line 1, column 4: markup \"<!\" that is no comment"},
        {"instruction that never ends", "<a><?app run</a>",
         "line 1, column 4: a processing instruction that never ends"},
        {"instruction without space after its name", "<a><?app/?></a>",
         "line 1, column 9: expected a space or \"?>\" after <?app"},
        {"declaration after a space", " <?xml version=\"1.0\"?><a/>",
         "line 1, column 2: an XML declaration that is not at the very start of the document"},
        {"declaration after the root", "<a/><?xml version=\"1.0\"?>",
         "line 1, column 5: an XML declaration that is not at the very start of the document"},
        {"reserved instruction name", "<?XML version=\"1.0\"?><a/>",
         "line 1, column 1: the name <?XML is reserved"},
        {"declaration without version", "<?xml encoding=\"utf-8\"?><a/>",
         "line 1, column 6: expected version=\"1.0\""},
        {"declaration of version 2", "<?xml version=\"2.0\"?><a/>",
         "line 1, column 1: XML version \"2.0\"; only 1.x is read"},
        {"declaration of another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x=\"\xE9\"/>",
         "line 1, column 1: encoding \"ISO-8859-1\"; only UTF-8 is read"},
        {"declaration standalone neither yes nor no",
         "<?xml version=\"1.0\" standalone=\"true\"?><a/>",
         "line 1, column 1: standalone \"true\" is neither \"yes\" nor \"no\""},
        {"declaration in the wrong order",
         "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"utf-8\"?><a/>",
         "line 1, column 38: expected \"?>\" to end the XML declaration"},
        {"stray continuation byte", "<a x=\"\x80\"/>",
         "line 1, column 7: bytes that are not UTF-8"},
        {"overlong form", "<a x=\"\xC0\xAF\"/>", "line 1, column 7: bytes that are not UTF-8"},
        {"encoded surrogate", "<a x=\"\xED\xA0\x80\"/>",
         "line 1, column 7: bytes that are not UTF-8"},
        {"lead byte of no length", "<a x=\"\xF8\x90\x80\x80\"/>",
         "line 1, column 7: bytes that are not UTF-8"},
        {"past U+10FFFF", "<a x=\"\xF4\x90\x80\x80\"/>",
         "line 1, column 7: bytes that are not UTF-8"},
        {"sequence cut short at the end", "<a/>\xE2\x82",
         "line 1, column 5: bytes that are not UTF-8"},
        {"control character", "<a\x01/>",
         "line 1, column 3: character U+0001, which XML does not allow"},
        {"U+FFFE", "<a x=\"\xEF\xBF\xBE\"/>",
         "line 1, column 7: character U+FFFE, which XML does not allow"},
        {"byte-order mark counts no column", "\xEF\xBB\xBF<a>x</a>",
         "line 1, column 4: text inside <a>, where only elements are read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where a document has more than one departure, the expected error also fixes which comes
        // first: the ISO-8859-1 document holds a byte that is not UTF-8 further on, yet it is
        // refused for its declared encoding. The tree of a refused document is not checked.
        EXPECT_EQ(readXml(c.document).error, c.error);
    }
}

// UTF-16 is recognised here by its byte-order mark, in either byte order. Without the mark the
// same text is refused at its first zero byte, which after "<" is column 2.
TEST(XmlReader, ReadsTheWholeLengthZeroBytesIncluded) {
    // Each string is built with its length, since a bare literal would end at its first zero byte.
    // The lengths are counted by hand and must follow any change to the text: "<a>", one zero byte
    // and "</a>" make 8.
    const std::pair<std::string, const char*> cases[] = {
        {{"<a>\0</a>", 8}, "line 1, column 4: character U+0000, which XML does not allow"},
        {{"\xFF\xFE<\0a\0/\0>\0", 10}, "line 1, column 1: a UTF-16 document; only UTF-8 is read"},
        {{"\xFE\xFF\0<\0a\0/\0>", 10}, "line 1, column 1: a UTF-16 document; only UTF-8 is read"},
        {{"<\0a\0/\0>\0", 8}, "line 1, column 2: character U+0000, which XML does not allow"},
    };
    for (const auto& [document, error] : cases) {
        SCOPED_TRACE(error);
        EXPECT_EQ(readXml(document).error, error);
    }
}

// Gives a single line of start tags followed by as many end tags, so nested(2) is <e><e></e></e>.
// Start tag n begins at column 3 * (n - 1) + 1, which the expected error below relies on.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

TEST(XmlReader, ReadsElementsNestedToTheLimitAndNoDeeper) {
    const auto deepest = readXml(nested(maxXmlDepth));
    ASSERT_EQ(deepest.error, "");
    // The root is itself the first level, so the count starts at 1.
    int depth = 1;
    // Every element here has at most one child, so following children[0] reaches the innermost
    // one. A loop needs no stack for the depth, as shape() would.
    for (const XmlElement* e = &deepest.root; !e->children.empty(); e = &e->children[0])
        ++depth;
    EXPECT_EQ(depth, maxXmlDepth);

    // The allowed start tags fill three columns each, and the first one too deep begins right
    // after them. With a limit of 2 that would be the third tag, at column 7.
    const std::string refused = "line 1, column " + std::to_string(3 * maxXmlDepth + 1) +
                                ": elements nested deeper than " + std::to_string(maxXmlDepth);
    // The message holds the limit and the place of the first tag past it, not the depth of the
    // document, so one level too many and a million levels give the same text.
    EXPECT_EQ(readXml(nested(maxXmlDepth + 1)).error, refused);
    // A hostile document far deeper than any stack would take in recursion.
    EXPECT_EQ(readXml(nested(1000000)).error, refused);
}

} // namespace
