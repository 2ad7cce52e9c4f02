#pragma once
// VxXml: a small, tolerant, non-validating reader for the XML that sound-set files use. It reads
// a whole text into a tree of elements, each with a name, an ordered attribute list, an ordered
// child list and its text; it reports no syntax errors. It knows elements, attributes in double
// quotes, text between tags, and skips comments, declarations and processing instructions. No
// DTD, namespaces, CDATA, character references or entity decoding; closing tags are not matched
// against the elements they close. Text is 8-bit (Windows-1252) bytes held in std::string.
//
// Threads: a document is built and read on one thread; nothing is locked. Nothing blocks except
// TVxXML::LoadFromFile and LoadFromStream, which read their whole input.
// Ownership: the document owns its top-level list, a node its child and attribute lists, and
// every list its items. Destroying the document destroys the whole tree, however deep.
// "Trimmed" always means: leading and trailing bytes with codes 0 to 32 removed.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TVxXmlNode;

// Replaces, left to right, every occurrence of Find in S by Repl, going on behind the inserted
// text, so inserted text is never searched again. An empty Find changes nothing.
std::string ReplaceAll(std::string_view S, std::string_view Find, std::string_view Repl);

class TVxXmlNodeAttribute {
public:
    const std::string& Name() const { return FName; }
    const std::string& Value() const { return FValue; }
    // Stores Text trimmed.
    void SetName(std::string_view Text);
    // Stores Text trimmed, then with every double-quote character removed.
    void SetValue(std::string_view Text);

private:
    std::string FName;
    std::string FValue;
};

class TVxXmlNodeAttributeList {
public:
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // Raises EListError for an Index outside 0 .. Count-1. The reference lasts until the next Add.
    const TVxXmlNodeAttribute& Items(std::int32_t Index) const;
    // The first attribute whose name equals Name byte for byte (case-sensitive); nullptr if none.
    const TVxXmlNodeAttribute* AttributeByName(std::string_view Name) const;
    void Add(TVxXmlNodeAttribute Attribute);
    // Makes room for Count attributes in all.
    void Reserve(std::size_t Count);

private:
    std::vector<TVxXmlNodeAttribute> FItems;
};

// An ordered, owning list of elements. A node's child list has that node as its CurrentNode for
// good; the document's top-level list uses CurrentNode as the reading cursor: the element that
// OpenElement adds under, moved down by OpenElement and up by CloseElement.
class TVxXmlNodeList {
public:
    explicit TVxXmlNodeList(TVxXmlNode* CurrentNode = nullptr) : FCurrentNode(CurrentNode) {}
    TVxXmlNodeList(const TVxXmlNodeList&) = delete;
    TVxXmlNodeList& operator=(const TVxXmlNodeList&) = delete;
    ~TVxXmlNodeList();

    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // Raises EListError for an Index outside 0 .. Count-1.
    const TVxXmlNode& Items(std::int32_t Index) const;
    // The first item whose name equals Name byte for byte (case-sensitive); nullptr if none.
    const TVxXmlNode* NodeByName(std::string_view Name) const;
    // Items(0), or nullptr when the list is empty.
    const TVxXmlNode* FirstNode() const;
    const TVxXmlNode* CurrentNode() const { return FCurrentNode; }
    TVxXmlNode* CurrentNode() { return FCurrentNode; }

    // Appends Node and takes it over; its Parent is left as it is.
    void Add(std::unique_ptr<TVxXmlNode> Node);
    // Creates an element from TagText (TVxXmlNode::ParseTag) under CurrentNode, or in this list
    // when there is none, and makes it the CurrentNode. Line and Column say where its tag starts
    // in the file (0: not known).
    void OpenElement(std::string_view TagText, std::int32_t Line = 0, std::int32_t Column = 0);
    // Moves CurrentNode to its parent. Without a CurrentNode nothing happens, so a closing tag
    // outside every element is ignored.
    void CloseElement();

private:
    TVxXmlNode* FCurrentNode;
    std::vector<std::unique_ptr<TVxXmlNode>> FItems;
};

class TVxXmlNode {
public:
    // An empty element below AParent (nullptr for a top-level element); AParent is not owned.
    explicit TVxXmlNode(TVxXmlNode* AParent = nullptr) : FChildren(this), FParent(AParent) {}
    TVxXmlNode(const TVxXmlNode&) = delete;
    TVxXmlNode& operator=(const TVxXmlNode&) = delete;

    const TVxXmlNodeList& Children() const { return FChildren; }
    TVxXmlNodeList& Children() { return FChildren; }
    const TVxXmlNodeAttributeList& Attributes() const { return FAttributes; }
    TVxXmlNodeAttributeList& Attributes() { return FAttributes; }
    const std::string& Name() const { return FName; }
    const TVxXmlNode* Parent() const { return FParent; }
    // The last text run read inside this element, escaped as SetValue stores it.
    const std::string& Value() const { return FValue; }
    // Where the element's tag starts in the text it was read from, counted from 1 (the column in
    // bytes); 0 for an element not read from a text.
    std::int32_t Line() const { return FLine; }
    std::int32_t Column() const { return FColumn; }

    // Splits a tag's text into Name and appended Attributes. "<" at the start and then ">" at
    // the end are removed and the rest trimmed. Without "=" in it, that is the whole name, spaces
    // and a closing "/" included. Otherwise the name ends at the first space (code 32; without
    // one the name is empty) and the rest is read as name="value" pairs: the attribute name is
    // the text before the "=", trimmed; what stands between the "=" and the opening quote is
    // dropped; values are trimmed, never decoded; text after the last pair without "=" (the "/"
    // of "/>") is ignored. The pairs end at the first "=" that is not followed by a double-quoted
    // value (unquoted or single-quoted values, a stray quote before the "="): the attributes read
    // before it stay.
    void ParseTag(std::string_view TagText);
    // Stores Text with "&", "<", ">", "'" and '"' replaced by "&amp;", "&lt;", "&gt;", "&apos;"
    // and "&quot;", the ampersand first; entities already in Text get their "&" escaped again.
    void SetValue(std::string_view Text);

private:
    friend class TVxXmlNodeList;

    TVxXmlNodeList FChildren;
    TVxXmlNodeAttributeList FAttributes;
    std::string FName;
    TVxXmlNode* FParent;
    std::string FValue;
    std::int32_t FLine = 0;
    std::int32_t FColumn = 0;
};

// The document. Reading appends to Nodes and never clears what an earlier read left there.
class TVxXML {
public:
    TVxXML() = default;
    TVxXML(const TVxXML&) = delete;
    TVxXML& operator=(const TVxXML&) = delete;

    // Settings of the component; reading ignores them.
    bool AutoIndent = true;
    std::string Encoding;
    bool IncludeHeader = true;

    // Top-level elements in document order. Its CurrentNode is the element still open after the
    // last read (none after a well-formed document); a further read continues inside it.
    const TVxXmlNodeList& Nodes() const { return FNodes; }
    TVxXmlNodeList& Nodes() { return FNodes; }

    // "TVxXML v<version>".
    std::string About() const;

    // Reads the whole file and parses it as LoadFromStream does. A file that cannot be opened or
    // read raises std::system_error, its text naming the file and the reason.
    void LoadFromFile(const std::string& FileName);
    // Reads Stream from its position to the end; the text ends at its first NUL byte. Splits it
    // into lines at CR LF, CR or LF, joins them with CR LF after every line, the last included,
    // and parses the result. A stream that fails while reading raises std::ios_base::failure.
    void LoadFromStream(std::istream& Stream);
    // Scans Text and adds its elements under the current cursor. A ">" ends a tag only outside
    // double quotes and comments. "</..." closes whatever element is open; "<!..." and "<?..."
    // make no element; any other tag opens one; a tag ending in "/>" (not "</") also closes the
    // open element. The last byte of Text never starts a text run or a tag (from LoadFromStream
    // it is the final line feed). Each text run
    // replaces the Value of the open element and is dropped outside every element. A tag that the
    // text ends in is dropped; a closing tag (or "/>") with no element open is ignored. Runs in
    // time linear in the length of Text.
    void ParseText(std::string_view Text);
    // Whether the last text read ended inside a tag (a cut-off file): that tag was dropped; and
    // whether that tag was a comment still open.
    bool EndedInsideTag() const { return FEndedInsideTag; }
    bool EndedInsideComment() const { return FEndedInsideComment; }

private:
    TVxXmlNodeList FNodes;
    bool FEndedInsideTag = false;
    bool FEndedInsideComment = false;
};
