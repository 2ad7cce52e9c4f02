// libFuzzer target for the XML reader: any bytes, read both as raw text and as a stream, must
// give a tree whose links hold together, without crash, hang or out-of-bounds read. The same
// bytes as a sound-set file then go through the checker, which walks what the reader gives
// (kora-klang --check and --watch run it on whatever an author saves).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "sound/uSound.h"
#include "sound/uSoundSetChecker.h"
#include "xml/VxXml.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        std::abort();
}

// Walks the tree without recursion (fuzzed input nests deeply) and checks every link.
void CheckTree(const TVxXML& doc)
{
    std::vector<const TVxXmlNode*> pending;
    const TVxXmlNodeList& top = doc.Nodes();
    for (std::int32_t i = 0; i < top.Count(); ++i) {
        Require(top.Items(i).Parent() == nullptr);
        pending.push_back(&top.Items(i));
    }
    Require(top.FirstNode() == (top.Count() > 0 ? &top.Items(0) : nullptr));
    while (!pending.empty()) {
        const TVxXmlNode* n = pending.back();
        pending.pop_back();
        const TVxXmlNodeList& kids = n->Children();
        Require(kids.CurrentNode() == n);
        for (std::int32_t i = 0; i < kids.Count(); ++i) {
            Require(kids.Items(i).Parent() == n);
            Require(kids.NodeByName(kids.Items(i).Name()) != nullptr);
            pending.push_back(&kids.Items(i));
        }
        const TVxXmlNodeAttributeList& attrs = n->Attributes();
        for (std::int32_t i = 0; i < attrs.Count(); ++i) {
            Require(attrs.Items(i).Value().find('"') == std::string::npos);
            Require(attrs.AttributeByName(attrs.Items(i).Name()) != nullptr);
        }
        for (char c : {'<', '>', '"', '\''})
            Require(n->Value().find(c) == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        TVxXML doc;
        doc.ParseText(text);
        CheckTree(doc);
        // A second read goes on from wherever the first one stopped.
        doc.ParseText(text);
        CheckTree(doc);
    }
    {
        TVxXML doc;
        std::istringstream in{std::string(text)};
        doc.LoadFromStream(in);
        CheckTree(doc);
    }
    {
        // One file per process, rewritten for every input; no definitions file, which the
        // checker reports as one more warning.
        static const std::string setFile = [] {
            const char* tmp = std::getenv("TMPDIR");
            return std::string(tmp && *tmp ? tmp : "/tmp") + "/kora-fuzz-set-" + std::to_string(::getpid()) + ".xml";
        }();
        std::ofstream(setFile, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
        const TSounds none;
        for (const TSoundSetWarning& w : CheckSoundSet(setFile, setFile + ".ini", none))
            Require(!WarningLine(w).empty());
    }
    return 0;
}
