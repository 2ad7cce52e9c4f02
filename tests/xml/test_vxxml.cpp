/*
 * Checks the XML reader by feeding it text, streams and files and comparing the tree it builds
 * with an expected one. Most tests turn the tree into one line of text with Dump and ask Cursor
 * which element is still open, so a table row can state the whole result. The same TTreeCase rows
 * serve raw text and streams, which differ in how line ends, NUL bytes and the last byte come out.
 * Further tests cover tag splitting, lookups, file errors and the ReplaceAll helper. The expected
 * trees record how this reader scans, which is often not what the XML standard asks for.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "base/EListError.h"
#include "tests/kit/TempDir.h"
#include "xml/VxXml.h"

using namespace std::string_view_literals;

namespace {

// Quoted, with control bytes, quotes and backslashes written as C escapes, so that expected
// trees can be read in the table and a failure shows where a line break or tab went.
std::string Quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: a byte such as 0xF6 would be negative, count
            // as less than 32 and be escaped. With it, only real control bytes are, for example 1
            // as \x01.
            if (static_cast<unsigned char>(c) < 32) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// The tree as text: name, then ["attr"="value" ...], then ="value" when the element has text,
// then {children}; siblings separated by a space. Checks every Parent link on the way.
std::string Dump(const TVxXmlNodeList& List, const TVxXmlNode* Owner)
{
    // Calls itself for each level of children, so it suits the small trees of the tables but not
    // the deep nesting test. For <a><b x="1"/></a> it gives "a"{"b"["x"="1"]}.
    std::string out;
    for (std::int32_t i = 0; i < List.Count(); ++i) {
        const TVxXmlNode& n = List.Items(i);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns a string.
        EXPECT_EQ(n.Parent(), Owner) << "parent of " << Quote(n.Name());
        EXPECT_EQ(n.Children().CurrentNode(), &n) << "child list of " << Quote(n.Name());
        if (i > 0)
            out += ' ';
        out += Quote(n.Name());
        if (n.Attributes().Count() > 0) {
            out += '[';
            for (std::int32_t a = 0; a < n.Attributes().Count(); ++a) {
                const TVxXmlNodeAttribute& attr = n.Attributes().Items(a);
                out += (a > 0 ? " " : "") + Quote(attr.Name()) + "=" + Quote(attr.Value());
            }
            out += ']';
        }
        // Empty text is left out, so an element without text and one whose text is empty look the
        // same here.
        if (!n.Value().empty())
            out += "=" + Quote(n.Value());
        if (n.Children().Count() > 0)
            out += "{" + Dump(n.Children(), &n) + "}";
    }
    return out;
}

// Top-level elements have no parent, hence the null owner.
std::string Dump(const TVxXML& Doc)
{
    return Dump(Doc.Nodes(), nullptr);
}

// The open element's name, or "(none)".
std::string Cursor(const TVxXML& Doc)
{
    const TVxXmlNode* n = Doc.Nodes().CurrentNode();
    return n ? Quote(n->Name()) : "(none)";
}

// Text is a string_view because some stream cases contain NUL bytes, at which a plain C string
// would end. Tree uses the notation of Dump.
struct TTreeCase {
    const char* What;
    std::string_view Text;
    const char* Tree;
    const char* Cursor; // quoted name of the element left open, or "(none)"
};

} // namespace

// --- ParseText -------------------------------------------------------------------------------

TEST(VxXmlParseText, BuildsTheTreeAsTheScanReadsIt)
{
    // Some results follow from simple rules of the scan. Any closing tag or "/>" closes the
    // innermost open element, whatever its name. Only double quotes hide a ">", so in <a
    // x='>'/></a> the tag ends at the first ">" and '/> becomes text. An attribute takes the next
    // quoted string after its "=", so in y=2 z="3" the name z is lost and y gets 3. Without
    // attributes the slash stays in the name, as in "a/".
    const TTreeCase cases[] = {
        // Structure
        {"declaration, comment, element with a self-closing child",
         R"(<?xml version="1.0" encoding="UTF-8"?><!-- set --><a><b x="1"/></a>)",
         R"("a"{"b"["x"="1"]})", "(none)"},
        {"several top-level elements; text outside them is dropped", "x<a></a>y<b></b>z", R"("a" "b")",
         "(none)"},
        {"a closing tag closes the open element whatever it names", "<a><b></c></d><e/>",
         R"("a"{"b"} "e/")", "(none)"},
        {"unclosed elements stay open", "<a><b>", R"("a"{"b"})", R"("b")"},
        {"declarations, doctype and processing instructions make no element",
         "<?xml?><!DOCTYPE a><?pi x?><a></a>", R"("a")", "(none)"},
        {"an empty tag opens an element without a name", "<><a/>", R"(""{"a/"})", R"("")"},

        // Where a tag ends
        {"> inside a quoted value", R"(<a x="1>2" y="3"></a>)", R"("a"["x"="1>2" "y"="3"])", "(none)"},
        {"> inside a comment", "<a><!-- <b> --><c/></a>", R"("a"{"c/"})", "(none)"},
        {"a comment with an odd number of quotes runs on past -->", R"(<a><!-- " --><b/>"><c/></a>)",
         R"("a"{"c/"})", "(none)"},
        {"<!--> is a whole comment", "<a><!--><b/></a>", R"("a"{"b/"})", "(none)"},
        {"apostrophes do not quote", "<a x='>'/></a>", R"("a"="&apos;/&gt;")", "(none)"},

        // Names
        {"a self-closing tag without attributes keeps its slash", "<a/><b />", R"("a/" "b /")", "(none)"},
        {"a tab before the first attribute joins the name", "<a\tx=\"1\" y=\"2\"/>",
         R"("a\tx=\"1\""["y"="2"])", "(none)"},
        {"no space at all: empty name, the whole text read as attributes", "<a\r\nx=\"1\"/>",
         R"(""["a\r\nx"="1"])", "(none)"},

        // Attributes
        {"spaces around = and inside the quotes are trimmed", R"(<a  x = " 1 "  y= "2"/>)",
         R"("a"["x"="1" "y"="2"])", "(none)"},
        {"text between = and the opening quote is dropped", R"(<a x=junk"1"/>)", R"("a"["x"="1"])",
         "(none)"},
        {"a word without = becomes part of the next name", R"(<a checked x="1"/>)",
         R"("a"["checked x"="1"])", "(none)"},
        {"entities in values are not decoded", R"(<a x="&amp;"/>)", R"("a"["x"="&amp;"])", "(none)"},
        {"an unquoted value takes the next quoted one", R"(<a x="1" y=2 z="3"/>)",
         R"("a"["x"="1" "y"="3"])", "(none)"},

        // Element text
        {"each run replaces the previous one", "<a>x<b/>y</a>", R"("a"="y"{"b/"})", "(none)"},
        {"runs are not trimmed", "<a>\r\n  <b/>\r\n</a>", R"("a"="\r\n"{"b/"})", "(none)"},
        {"& is escaped", "<a>1 & 2</a>", R"("a"="1 &amp; 2")", "(none)"},
        {"an entity gets its & escaped again", "<a>&lt;</a>", R"("a"="&amp;lt;")", "(none)"},
        {"apostrophe, quote and > are escaped", "<a>'\"></a>", R"("a"="&apos;&quot;&gt;")", "(none)"},
        {"the last byte is never read", "<a>xyz", R"("a"="xy")", R"("a")"},
        {"empty text", "", "", "(none)"},
        {"a lone <", "<", "", "(none)"},

        // Malformed input left to this reader
        {"a tag open at the end of the text is dropped", "<a>t<b x=\"1", R"("a"="t")", R"("a")"},
        {"a comment open at the end of the text is dropped", "<a><!-- x > y", R"("a")", R"("a")"},
        {"closing tags with nothing open are ignored", "</x><a></a></a><b/>", R"("a" "b/")", "(none)"},
        {"a declaration ending in /> closes the open element", "<a><!x/><b/></a>", R"("a" "b/")",
         "(none)"},
        {"/> with nothing open is ignored", "<!x/><a/>", R"("a/")", "(none)"},
        {"an unquoted value at the end ends the attributes", R"(<a x="1" y=2/>)", R"("a"["x"="1"])",
         "(none)"},
        {"single-quoted values give no attributes", "<a x='1' y='2'/>", R"("a")", "(none)"},
        {"a quote before the = ends the attributes", R"(<a "q" x="1"/>)", R"("a")", "(none)"},
    };
    // Each case needs a new document, because ParseText adds to the tree already there and goes on
    // inside an open element.
    for (const TTreeCase& c : cases) {
        SCOPED_TRACE(c.What);
        TVxXML doc;
        doc.ParseText(c.Text);
        EXPECT_EQ(Dump(doc), c.Tree);
        EXPECT_EQ(Cursor(doc), c.Cursor);
    }
}

TEST(VxXmlParseText, ContinuesInsideTheOpenElementAndKeepsEarlierNodes)
{
    TVxXML doc;
    // Leaves a and b open, so the next call puts c into b and then closes both. That is why d ends
    // up beside a and not inside it.
    doc.ParseText("<a><b>");
    doc.ParseText("<c/></b></a>");
    doc.ParseText("<d/>");
    EXPECT_EQ(Dump(doc), R"("a"{"b"{"c/"}} "d/")");
    EXPECT_EQ(Cursor(doc), "(none)");
}

TEST(VxXmlParseText, DeepNestingIsReadAndDestroyedWithoutRecursion)
{
    // Deep enough that one stack frame per level would be likely to overflow the stack, in reading
    // as well as in destroying.
    constexpr int Depth = 1'000'000;
    std::string opening;
    std::string closing;
    for (int i = 0; i < Depth; ++i) {
        opening += "<a>";
        closing += "</a>";
    }
    // Held by pointer so that the destruction happens at the reset below, as a step of the test.
    auto doc = std::make_unique<TVxXML>();
    doc->ParseText(opening);

    int levels = 0;
    // Climbs from the innermost open element by its Parent links, since Dump would recurse a
    // million levels.
    for (const TVxXmlNode* n = doc->Nodes().CurrentNode(); n; n = n->Parent())
        ++levels;
    EXPECT_EQ(levels, Depth);
    EXPECT_EQ(doc->Nodes().Count(), 1);

    // The closing tags come in a second call, which must find all the levels still open and end
    // with none.
    doc->ParseText(closing);
    EXPECT_EQ(doc->Nodes().CurrentNode(), nullptr);
    doc.reset();
}

TEST(VxXmlParseTag, SplitsTextThatIsNotAWholeTag)
{
    // ParseTag is called directly here, with text the scan would not pass on as a complete tag.
    // Attributes lists what must be found as name=value pairs; in x=a=b the second "=" belongs to
    // the value, because it stood inside the quotes.
    const struct {
        const char* Tag;
        const char* Name;
        const char* Attributes;
    } cases[] = {
        {"<a", "a", ""},
        {" b> ", "b>", ""},                 // ">" goes only after a leading "<"
        {"<c x=\"1", "c", ""},              // no closing quote
        {"<d x=\"1\" y=\"2>", "d", "x=1"}, // the second value's closing quote is missing
        {"<e x=\"a=b\" y=\"c\">", "e", "x=a=b y=c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tag);
        TVxXmlNode node;
        node.ParseTag(c.Tag);
        EXPECT_EQ(node.Name(), c.Name);
        std::string attributes;
        for (std::int32_t i = 0; i < node.Attributes().Count(); ++i)
            attributes += (i > 0 ? " " : "") + node.Attributes().Items(i).Name() + "=" +
                          node.Attributes().Items(i).Value();
        EXPECT_EQ(attributes, c.Attributes);
    }
}

// --- lookups ---------------------------------------------------------------------------------

TEST(VxXmlLookups, AreCaseSensitiveAndFindTheFirstMatch)
{
    // The names differ only in case or repeat, so a lookup that ignored case or took the last
    // match would return a wrong value. The second "name" attribute is kept in the list, though a
    // lookup by name stops at the first.
    TVxXML doc;
    doc.ParseText(R"(<set name="n" Name="N" name="again"><File name="F"/><file name="f1"/><file name="f2"/></set>)"
                  R"(<second/> )");
    const TVxXmlNode* root = doc.Nodes().FirstNode();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root, &doc.Nodes().Items(0));
    EXPECT_EQ(root->Name(), "set");
    EXPECT_EQ(doc.Nodes().Count(), 2);
    // The slash is part of the name, because this self-closing tag has no attributes.
    EXPECT_EQ(doc.Nodes().NodeByName("second/"), &doc.Nodes().Items(1));

    const TVxXmlNode* file = root->Children().NodeByName("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Attributes().AttributeByName("name")->Value(), "f1");
    EXPECT_EQ(root->Children().NodeByName("File")->Attributes().Items(0).Value(), "F");
    EXPECT_EQ(root->Children().NodeByName("FILE"), nullptr);

    EXPECT_EQ(root->Attributes().AttributeByName("name")->Value(), "n");
    EXPECT_EQ(root->Attributes().AttributeByName("Name")->Value(), "N");
    EXPECT_EQ(root->Attributes().AttributeByName("NAME"), nullptr);

    // Lookups by name answer a miss with null, but an index out of range throws. 2 and 3 are the
    // counts of the two lists, the first indexes past their ends.
    EXPECT_THROW(doc.Nodes().Items(2), EListError);
    EXPECT_THROW(doc.Nodes().Items(-1), EListError);
    EXPECT_THROW(root->Attributes().Items(3), EListError);
    EXPECT_THROW(file->Children().Items(0), EListError);
}

TEST(VxXmlLookups, EmptyDocument)
{
    TVxXML doc;
    EXPECT_EQ(doc.Nodes().Count(), 0);
    EXPECT_EQ(doc.Nodes().FirstNode(), nullptr);
    EXPECT_EQ(doc.Nodes().CurrentNode(), nullptr);
    EXPECT_EQ(doc.Nodes().NodeByName(""), nullptr);
    EXPECT_THROW(doc.Nodes().Items(0), EListError);
    // The settings of a new document that nothing has been loaded into.
    EXPECT_TRUE(doc.AutoIndent);
    EXPECT_TRUE(doc.IncludeHeader);
    EXPECT_EQ(doc.Encoding, "");
    EXPECT_EQ(doc.About(), "TVxXML v1.0");
}

// --- LoadFromStream and LoadFromFile ---------------------------------------------------------

TEST(VxXmlLoadFromStream, JoinsLinesWithCrLfAndStopsAtNul)
{
    // Lines are joined with \r\n before parsing, and the last one gets a break too. The parser
    // leaves off the final byte of open text, so "<a>x" becomes "<a>x\r\n" and yields "x\r". In
    // "4\n\r5" the LF ends one line and the CR an empty one, which gives two breaks. The sv suffix
    // keeps the NUL bytes in the literals.
    const TTreeCase cases[] = {
        {"CR, LF, CR LF and LF CR each end one line", "<a>1\r2\n3\r\n4\n\r5</a>",
         R"("a"="1\r\n2\r\n3\r\n4\r\n\r\n5")", "(none)"},
        {"two CRs are two line breaks", "<a>\r\r</a>", R"("a"="\r\n\r\n")", "(none)"},
        {"a last line without a break gets one", "<a>x", R"("a"="x\r")", R"("a")"},
        {"a NUL ends the text", "<a>x\0</a>\n"sv, R"("a"="x\r")", R"("a")"},
        {"a text that begins with NUL is empty", "\0<a/>"sv, "", "(none)"},
        {"UTF-16 ends at its first NUL", "<\0a\0>\0"sv, "", "(none)"},
        {"empty stream", "", "", "(none)"},
        {"a closed last element", "<a/>", R"("a/")", "(none)"},
    };
    for (const TTreeCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Copies by the length of the view, so bytes behind a NUL reach the stream and the reader
        // itself has to stop there.
        std::istringstream in{std::string(c.Text)};
        TVxXML doc;
        doc.LoadFromStream(in);
        EXPECT_EQ(Dump(doc), c.Tree);
        EXPECT_EQ(Cursor(doc), c.Cursor);
    }
}

TEST(VxXmlLoadFromStream, ReadsFromTheCurrentPosition)
{
    std::istringstream in("<x/><a/>");
    // Skips the four bytes of <x/>; a reader that rewound the stream would find x as well.
    in.seekg(4);
    TVxXML doc;
    doc.LoadFromStream(in);
    EXPECT_EQ(Dump(doc), R"("a/")");
}

// Gives each test its own temporary directory, since the test framework builds a new fixture
// object for every test.
class VxXmlFile : public ::testing::Test {
protected:
    std::string Write(const std::string& Name, std::string_view Content)
    {
        const std::filesystem::path path = FDir.Path() / Name;
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Opening it again under the same name replaces the old
        // content, which the loop over all cuts relies on.
        std::ofstream(path, std::ios::binary).write(Content.data(), static_cast<std::streamsize>(Content.size()));
        return path.string();
    }

    kit::TTempDir FDir;
};

// Line ends are plain LF, so a \r\n in an expected tree comes from the reader. The byte F6 in the
// comment is not valid UTF-8 on its own and must not disturb the reading.
constexpr std::string_view SoundSet = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                      "<!-- M\xF6tor -->\n"
                                      "<soundset name=\"Demo\">\n"
                                      "  <sound name=\"Motor\" looped=\"True\">\n"
                                      "    <file name=\"waves\\motor.wav\"/>\n"
                                      "    <volume operator=\"add\">\n"
                                      "      <dependency value=\"rpm\"><refpoint x=\"0\" y=\"-10000\"/></dependency>\n"
                                      "    </volume>\n"
                                      "  </sound>\n"
                                      "  <sound name=\"Hupe\">\n"
                                      "    <file name=\"hupe.wav\"/>\n"
                                      "  </sound>\n"
                                      "</soundset>\n";

TEST_F(VxXmlFile, ReadsASoundSet)
{
    TVxXML doc;
    doc.LoadFromFile(Write("set.xml", SoundSet));
    // An element keeps only its last run of text, here the line break and indent before its
    // closing tag: "\r\n" for soundset, "\r\n  " for each sound. The dependency has no text around
    // its child and so shows none.
    EXPECT_EQ(Dump(doc),
              R"("soundset"["name"="Demo"]="\r\n"{)"
              R"("sound"["name"="Motor" "looped"="True"]="\r\n  "{"file"["name"="waves\\motor.wav"] )"
              R"("volume"["operator"="add"]="\r\n    "{"dependency"["value"="rpm"]{"refpoint"["x"="0" "y"="-10000"]}}} )"
              R"("sound"["name"="Hupe"]="\r\n  "{"file"["name"="hupe.wav"]}})");
    EXPECT_EQ(Cursor(doc), "(none)");
}

TEST_F(VxXmlFile, ATruncatedFileKeepsWhatWasReadBeforeTheCut)
{
    // The cut falls inside the quoted name of the last file element. That unfinished tag is
    // dropped, which leaves the second sound open and without children.
    const std::size_t cut = SoundSet.find("hupe.wav");
    TVxXML doc;
    doc.LoadFromFile(Write("cut.xml", SoundSet.substr(0, cut)));
    const TVxXmlNode& root = doc.Nodes().Items(0);
    ASSERT_EQ(root.Children().Count(), 2);
    EXPECT_EQ(root.Children().Items(0).Children().Count(), 2);
    EXPECT_EQ(root.Children().Items(1).Children().Count(), 0);
    EXPECT_EQ(Cursor(doc), R"("sound")");

    // Every cut ends the reading quietly with the elements read before it.
    for (std::size_t n = 0; n <= SoundSet.size(); ++n) {
        TVxXML partial;
        partial.LoadFromFile(Write("cut.xml", SoundSet.substr(0, n)));
        // There is no top-level element until the soundset tag is whole, and exactly one from then
        // on.
        EXPECT_LE(partial.Nodes().Count(), 1) << n;
    }
}

TEST_F(VxXmlFile, AFileThatCannotBeReadNamesTheFileAndTheReason)
{
    // A directory exists but cannot be read as a file, so it tests a different failure from the
    // missing path.
    const struct {
        std::string Path;
        std::errc Code;
        const char* Reason;
    } cases[] = {
        {FDir.File("missing.xml"), std::errc::no_such_file_or_directory, "No such file or directory"},
        {FDir.Path().string(), std::errc::is_a_directory, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        TVxXML doc;
        try {
            doc.LoadFromFile(c.Path);
            // Reached only when no exception came; without it a silent load would pass the test.
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            // Error codes are equal only if their categories match too, so the reader must throw a
            // code of the generic category, not just one with the same number.
            EXPECT_EQ(e.code(), std::make_error_code(c.Code));
            EXPECT_NE(std::string(e.what()).find("\"" + c.Path + "\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
        }
        // A failed load must leave the document empty.
        EXPECT_EQ(doc.Nodes().Count(), 0);
    }
}

// --- ReplaceAll ------------------------------------------------------------------------------

TEST(VxXmlReplaceAll, GoesOnBehindTheInsertedText)
{
    // Searching the inserted text again would never end in the first case, since each "a" brings
    // in two more. Going on behind it, the three matches give six letters.
    const struct {
        const char* S;
        const char* Find;
        const char* Repl;
        const char* Expected;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},   // inserted text is not searched again
        {"aaaa", "aa", "a", "aa"},      // matches do not overlap
        {"abab", "ab", "b", "bb"},
        {"a&b&", "&", "&amp;", "a&amp;b&amp;"},
        {"xx", "x", "", ""},
        {"abc", "d", "e", "abc"},
        {"abc", "", "e", "abc"},        // an empty pattern changes nothing
        {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceAll(c.S, c.Find, c.Repl), c.Expected) << c.S << " " << c.Find << " " << c.Repl;
}
