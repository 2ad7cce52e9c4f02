#include "xml/VxXml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <iterator>
#include <system_error>

#include "base/EListError.h"

namespace {

constexpr const char* VersionText = "1.0";

std::string_view Trim(std::string_view S)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!S.empty() && blank(S.front()))
        S.remove_prefix(1);
    while (!S.empty() && blank(S.back()))
        S.remove_suffix(1);
    return S;
}

// The text up to its first NUL, with every line break (CR LF, CR or LF) written as CR LF and a
// CR LF behind the last line when it has none.
std::string JoinLines(std::string_view Raw)
{
    Raw = Raw.substr(0, Raw.find('\0'));
    std::string text;
    text.reserve(Raw.size() + Raw.size() / 32 + 2);
    std::size_t i = 0;
    while (i < Raw.size()) {
        const std::size_t stop = Raw.find_first_of("\r\n", i);
        if (stop == std::string_view::npos) {
            text.append(Raw.substr(i));
            text.append("\r\n");
            break;
        }
        text.append(Raw.substr(i, stop - i));
        text.append("\r\n");
        i = stop + 1;
        if (Raw[stop] == '\r' && i < Raw.size() && Raw[i] == '\n')
            ++i;
    }
    return text;
}

struct TFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

std::string ReplaceAll(std::string_view S, std::string_view Find, std::string_view Repl)
{
    std::size_t hit = Find.empty() ? std::string_view::npos : S.find(Find);
    if (hit == std::string_view::npos)
        return std::string(S);
    std::string result;
    result.reserve(S.size());
    std::size_t from = 0;
    while (hit != std::string_view::npos) {
        result.append(S.substr(from, hit - from));
        result.append(Repl);
        from = hit + Find.size();
        hit = S.find(Find, from);
    }
    result.append(S.substr(from));
    return result;
}

// --- attributes ------------------------------------------------------------------------------

void TVxXmlNodeAttribute::SetName(std::string_view Text)
{
    FName = Trim(Text);
}

void TVxXmlNodeAttribute::SetValue(std::string_view Text)
{
    FValue = Trim(Text);
    FValue.erase(std::remove(FValue.begin(), FValue.end(), '"'), FValue.end());
}

const TVxXmlNodeAttribute& TVxXmlNodeAttributeList::Items(std::int32_t Index) const
{
    CheckListIndex(Index, Count());
    return FItems[static_cast<std::size_t>(Index)];
}

const TVxXmlNodeAttribute* TVxXmlNodeAttributeList::AttributeByName(std::string_view Name) const
{
    for (const TVxXmlNodeAttribute& a : FItems)
        if (a.Name() == Name)
            return &a;
    return nullptr;
}

void TVxXmlNodeAttributeList::Add(TVxXmlNodeAttribute Attribute)
{
    FItems.push_back(std::move(Attribute));
}

void TVxXmlNodeAttributeList::Reserve(std::size_t Count)
{
    FItems.reserve(Count);
}

// --- node lists ------------------------------------------------------------------------------

TVxXmlNodeList::~TVxXmlNodeList()
{
    // Destroying a node destroys its child list, so plain ownership would recurse once per level
    // and a file of a million unclosed tags would overflow the stack. Lift every node's children
    // into one work list instead; each node then dies with an empty child list. Children go on
    // the stack last first, so nodes die in document order, the order they were allocated in,
    // which walks memory forward.
    std::vector<std::unique_ptr<TVxXmlNode>> pending;
    pending.reserve(FItems.size());
    std::move(FItems.rbegin(), FItems.rend(), std::back_inserter(pending));
    while (!pending.empty()) {
        std::unique_ptr<TVxXmlNode> node = std::move(pending.back());
        pending.pop_back();
        std::vector<std::unique_ptr<TVxXmlNode>>& children = node->FChildren.FItems;
        std::move(children.rbegin(), children.rend(), std::back_inserter(pending));
        children.clear();
    }
}

const TVxXmlNode& TVxXmlNodeList::Items(std::int32_t Index) const
{
    CheckListIndex(Index, Count());
    return *FItems[static_cast<std::size_t>(Index)];
}

const TVxXmlNode* TVxXmlNodeList::NodeByName(std::string_view Name) const
{
    for (const std::unique_ptr<TVxXmlNode>& n : FItems)
        if (n->Name() == Name)
            return n.get();
    return nullptr;
}

const TVxXmlNode* TVxXmlNodeList::FirstNode() const
{
    return FItems.empty() ? nullptr : FItems.front().get();
}

void TVxXmlNodeList::Add(std::unique_ptr<TVxXmlNode> Node)
{
    // Most elements with children have several; growing 1, 2, 4 costs a reallocation each.
    if (FItems.capacity() == 0)
        FItems.reserve(4);
    FItems.push_back(std::move(Node));
}

void TVxXmlNodeList::OpenElement(std::string_view TagText, std::int32_t Line, std::int32_t Column)
{
    auto node = std::make_unique<TVxXmlNode>(FCurrentNode);
    node->ParseTag(TagText);
    node->FLine = Line;
    node->FColumn = Column;
    TVxXmlNode* opened = node.get();
    if (FCurrentNode)
        FCurrentNode->FChildren.Add(std::move(node));
    else
        Add(std::move(node));
    FCurrentNode = opened;
}

void TVxXmlNodeList::CloseElement()
{
    if (FCurrentNode)
        FCurrentNode = FCurrentNode->FParent;
}

// --- nodes -----------------------------------------------------------------------------------

void TVxXmlNode::ParseTag(std::string_view TagText)
{
    std::string_view name = TagText;
    if (name.starts_with('<')) {
        name.remove_prefix(1);
        if (name.ends_with('>'))
            name.remove_suffix(1);
    }
    name = Trim(name);
    if (name.find('=') == std::string_view::npos) {
        FName = name;
        return;
    }

    std::string_view rest = name;
    const std::size_t space = name.find(' ');
    if (space == std::string_view::npos) {
        FName.clear();
    } else {
        FName = name.substr(0, space);
        rest = name.substr(space);
    }

    // Each pair needs an "=" and two quotes of its own: the smaller count bounds the number of
    // attributes, so reading a tag allocates its list once.
    const auto equals = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '='));
    const auto quotes = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '"'));
    FAttributes.Reserve(static_cast<std::size_t>(FAttributes.Count()) + std::min(equals, quotes / 2));

    // Every search starts where the last pair ended and stops before the next pair's end, so a
    // tag of any length is read in one pass. A quote before the "=" would make the value come
    // from text in front of the name and the same text be read again by the next pair.
    for (;;) {
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos)
            break;
        const std::size_t open = rest.find('"');
        if (open == std::string_view::npos || open < eq)
            break;
        const std::size_t close = rest.find('"', open + 1);
        if (close == std::string_view::npos)
            break;
        TVxXmlNodeAttribute attribute;
        attribute.SetName(rest.substr(0, eq));
        attribute.SetValue(rest.substr(open + 1, close - open - 1));
        FAttributes.Add(std::move(attribute));
        rest.remove_prefix(close + 1);
    }
}

void TVxXmlNode::SetValue(std::string_view Text)
{
    static constexpr std::string_view Escapes[][2] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"'", "&apos;"}, {"\"", "&quot;"}};
    FValue = Text;
    const auto special = [](char c) { return c == '&' || c == '<' || c == '>' || c == '\'' || c == '"'; };
    if (std::none_of(FValue.begin(), FValue.end(), special))
        return;
    for (const auto& [find, repl] : Escapes)
        FValue = ReplaceAll(FValue, find, repl);
}

// --- document --------------------------------------------------------------------------------

std::string TVxXML::About() const
{
    return std::string("TVxXML v") + VersionText;
}

void TVxXML::LoadFromFile(const std::string& FileName)
{
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(FileName.c_str(), "rb"));
    if (!file)
        throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + FileName + "\"");

    std::string raw;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        raw.append(buffer, got);
    if (std::ferror(file.get()))
        throw std::system_error(errno, std::generic_category(), "Cannot read file \"" + FileName + "\"");
    file.reset();

    ParseText(JoinLines(raw));
}

void TVxXML::LoadFromStream(std::istream& Stream)
{
    std::string raw;
    char buffer[1 << 16];
    while (Stream.read(buffer, sizeof buffer) || Stream.gcount() > 0)
        raw.append(buffer, static_cast<std::size_t>(Stream.gcount()));
    if (Stream.bad())
        throw std::ios_base::failure("Cannot read the XML stream");

    ParseText(JoinLines(raw));
}

void TVxXML::ParseText(std::string_view Text)
{
    const std::size_t length = Text.size();
    std::size_t p = 0;
    FEndedInsideTag = false;
    FEndedInsideComment = false;
    // Where the tags start, for messages: lines counted as the scan goes, never from the start.
    std::int32_t line = 1;
    std::size_t lineStart = 0, counted = 0;
    while (p + 1 < length) {
        if (Text[p] != '<') {
            const std::size_t start = p;
            p = std::min(Text.find('<', p), length - 1);
            if (TVxXmlNode* node = FNodes.CurrentNode())
                node->SetValue(Text.substr(start, p - start));
            continue;
        }

        // A ">" ends the tag only outside double quotes and comments. Both flags flip on their
        // marks wherever these stand, a "<!--" inside quotes included, so a comment holding an
        // odd number of quotes runs on past its "-->".
        const std::size_t start = p;
        bool inQuotes = false;
        bool inComment = false;
        for (;;) {
            if (++p >= length) {
                FEndedInsideTag = true; // the partial tag is dropped
                FEndedInsideComment = inComment;
                return;
            }
            const char c = Text[p];
            if (c == '"') {
                inQuotes = !inQuotes;
            } else if (c == '!') {
                if (Text.substr(p - 1, 4) == "<!--")
                    inComment = !inComment;
            } else if (c == '-') {
                if (Text.substr(p, 3) == "-->")
                    inComment = !inComment;
            } else if (c == '>' && !inQuotes && !inComment) {
                break;
            }
        }

        const std::string_view tag = Text.substr(start, p - start + 1);
        if (tag[1] == '/') {
            FNodes.CloseElement();
        } else {
            if (tag[1] != '!' && tag[1] != '?') {
                for (; counted < start; ++counted)
                    if (Text[counted] == '\n') {
                        ++line;
                        lineStart = counted + 1;
                    }
                FNodes.OpenElement(tag, line, static_cast<std::int32_t>(start - lineStart + 1));
            }
            if (tag[tag.size() - 2] == '/')
                FNodes.CloseElement();
        }
        ++p;
    }
}
