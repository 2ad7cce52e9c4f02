/*
 * Checks a sound set file and its definitions file and collects warnings about what would be
 * ignored or have no effect. The definitions are read first, since their names decide which value
 * names TChecker accepts. The XML is then parsed again and walked from the root through the sounds
 * down to expressions, operands and curve points, while one shared list takes the warnings in the
 * order they are found. Last, the wave formats of the sounds already loaded are compared with that
 * of the first.
 */
#include "sound/uSoundSetChecker.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "audio/mixer/uMixer.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"
#include "xml/VxXml.h"

namespace {

// Walks the set as the loader reads it and notes, element by element, what the loader would
// silently pass over.
class TChecker {
public:
    // Both arguments are kept as references, so the file name and the list must outlive the
    // checker.
    TChecker(const std::string& FileName, std::vector<TSoundSetWarning>& Warnings) : FFile(FileName), FWarnings(Warnings) {}

    // The definitions file's names, upper-cased, each to its spelling there; empty: do not check
    // value names.
    std::map<std::string, std::string> Defined;
    // The low-pass check measures cutoffs against this rate, and Send asks Layout how a target is
    // folded. Both, like Defined, have to be set before Root runs.
    int OutputRate = 48000;
    audio::TSpeakerLayout Layout;

    void Root(const TVxXmlNode& Root)
    {
        Attributes(Root, {"name"});
        const TVxXmlNodeList& children = Root.Children();
        for (std::int32_t i = 0; i < children.Count(); ++i) {
            const TVxXmlNode& child = children.Items(i);
            // The element name counts here in any letter case, unlike the names inside a sound,
            // which Sound compares exactly.
            if (LowerCaseAscii(child.Name()) == "sound")
                Sound(child);
            else
                Unknown(child);
        }
    }

    void Warn(const TVxXmlNode* Node, const std::string& Text, bool Note = false)
    {
        // Without a node the warning concerns the file as a whole. With one, Where becomes the
        // file, then line and column if the node has them, then the element's path, as in
        // "set.xml:12:5: " and the path.
        if (!Node) {
            FWarnings.push_back({FFile, Text, Note});
            return;
        }
        std::string where = FFile;
        if (Node->Line() > 0) {
            where += ':';
            where += std::to_string(Node->Line());
            where += ':';
            where += std::to_string(Node->Column());
        }
        FWarnings.push_back({where + ": " + ElementPath(*Node), Text, Note});
    }

private:
    void Sound(const TVxXmlNode& Sound)
    {
        Attributes(Sound, {"name", "looped"});
        std::set<std::string> seen;
        const TVxXmlNodeList& children = Sound.Children();
        for (std::int32_t i = 0; i < children.Count(); ++i) {
            const TVxXmlNode& child = children.Items(i);
            const std::string& name = child.Name();
            // The names are compared as written, so <Volume> is reported as unknown although
            // <volume> is accepted.
            if (name != "file" && name != "volume" && name != "pan" && name != "frequency" && name != "trigger" &&
                name != "lowpass" && name != "highpass" && name != "send") {
                Unknown(child);
                continue;
            }
            // Sends are handled before the test for duplicates because a sound may have several of
            // them; the other elements count once.
            if (name == "send") {
                Send(child);
                continue;
            }
            // A repeated element is reported and then left alone: as it has no effect, warnings
            // about its contents would only distract.
            if (!seen.insert(name).second) {
                Warn(&child, "a second <" + name + "> is ignored: only the first counts");
                continue;
            }
            if (name == "file") {
                Attributes(child, {"name"});
                Childless(child);
                continue;
            }
            if (name == "trigger" && !child.Attributes().AttributeByName("direction"))
                Warn(&child, "a trigger without a direction plays whenever it is not playing; say direction=\"UP\", "
                             "\"DOWN\" or \"BOTH\"");
            // A sound's own element stands at depth 0, with no operator above it. Filters go
            // through the same check as other expressions first, and then have their q and cutoff
            // range looked at.
            Expression(child, 0);
            if (name == "lowpass" || name == "highpass")
                Filter(child, name == "highpass");
        }
    }

    void Send(const TVxXmlNode& Node)
    {
        const TVxXmlNodeAttribute* to = Node.Attributes().AttributeByName("to");
        int target;
        if (!to) {
            Warn(&Node, "a send without \"to\" is ignored");
        } else if (!audio::SendTargetOfName(to->Value(), target)) {
            Warn(&Node, "send to \"" + to->Value() +
                            "\" is none of front, center, lfe, rear, side or a channel 1 to 8: the send is ignored");
        } else if (const std::string fold = Layout.Fold(target); !fold.empty() && FFolded.insert(target).second) {
            // The insert into FFolded comes last in the condition, so a target is noted once per
            // set however many sounds send to it, and one that the layout does not fold is not
            // recorded at all. The last argument makes this a note rather than a warning.
            Warn(&Node, audio::NameOfSendTarget(target) + " on the " + Layout.Name() + " layout: " + fold, true);
        }
        bool points = false;
        for (std::int32_t i = 0; i < Node.Children().Count(); ++i)
            points = points || UpperCaseAscii(Node.Children().Items(i).Name()) == "REFPOINT";
        // Points or an operator make the send an expression like any other. Without them it
        // bypasses Expression, so its value is not looked up among the defined names and it is not
        // reported as a curve without points; what remains is to report stray attributes and
        // children.
        if (points || Node.Attributes().AttributeByName("operator")) {
            Expression(Node, 0);
        } else {
            Attributes(Node, {"to", "value"});
            Childless(Node);
        }
    }

    void Filter(const TVxXmlNode& Node, bool High)
    {
        if (const TVxXmlNodeAttribute* a = Node.Attributes().AttributeByName("q")) {
            float q;
            if (!ParseSoundSetFloat(a->Value(), q))
                Warn(&Node, "q \"" + a->Value() + "\" is not a number: the filter takes q 0.7071");
            else if (!(q >= MinFilterQ && q <= MaxFilterQ))
                Warn(&Node, "q " + a->Value() + " lies outside 0.5 .. 10: the filter takes q 0.7071");
        }
        // Under an operator the cutoff results from combined operands, so there are no points here
        // from which its range could be told.
        if (Node.Attributes().AttributeByName("operator"))
            return;
        // A curve holds between its first and last points' y, so its points tell its range.
        bool any = false, filters = false;
        // The cutoff from which a low-pass lets everything through at this output rate: about
        // 21600 Hz for 48000.
        const float top = audio::PassThroughLowPass * float(OutputRate);
        const TVxXmlNodeList& children = Node.Children();
        for (std::int32_t i = 0; i < children.Count(); ++i) {
            const TVxXmlNode& point = children.Items(i);
            const TVxXmlNodeAttribute* a = point.Attributes().AttributeByName("y");
            float y;
            if (UpperCaseAscii(point.Name()) != "REFPOINT" || !a || !ParseSoundSetFloat(a->Value(), y))
                continue;
            any = true;
            // One point on the filtering side is enough. At 48000 Hz output, low-pass points at
            // 22000 and 23000 draw the warning, while a further point at 8000 prevents it. For a
            // high-pass the point must lie above the limit, not on it.
            filters = filters || (High ? y > audio::PassThroughHighPassHz : y < top);
        }
        // Without a readable point nothing is known about the cutoff, so any must be set before
        // the range is judged.
        if (any && !filters)
            Warn(&Node, High ? "the cutoff never rises above 10 Hz: this high-pass never filters"
                             : "the cutoff never falls below " + std::to_string(int(top)) + " Hz (0.45 times the " +
                                   std::to_string(OutputRate) + " Hz output): this low-pass never filters");
    }

    // Depth counts the operators above Node, as the loader counts them.
    void Expression(const TVxXmlNode& Node, int Depth)
    {
        // MaxExpressionDepth itself is still accepted. Returning here also bounds the recursion
        // between Expression and Operands, however deeply the file nests.
        if (Depth > MaxExpressionDepth) {
            Warn(&Node, "expressions nested deeper than " + std::to_string(MaxExpressionDepth) +
                            " levels: the set does not load");
            return;
        }
        const std::string upper = UpperCaseAscii(Node.Name());
        if (const TVxXmlNodeAttribute* value = Node.Attributes().AttributeByName("value"))
            ValueName(Node, value->Value());

        // An element named after an operator is an operand list in itself, so of the attributes
        // just "value" is known on it. Its children lie one operator deeper.
        if (OperatorOf(upper) != opNone) {
            Attributes(Node, {"value"});
            Operands(Node, Depth + 1);
            return;
        }
        if (!IsExpressionElement(upper)) {
            Unknown(Node);
            return;
        }
        // The attribute lists differ because filters carry a q and sends a target, while the
        // remaining expressions may have a direction. Filter and Send check the contents of q and
        // "to" themselves.
        if (upper == "LOWPASS" || upper == "HIGHPASS")
            Attributes(Node, {"operator", "value", "q"});
        else if (upper == "SEND")
            Attributes(Node, {"operator", "value", "to"});
        else
            Attributes(Node, {"operator", "direction", "value"});
        if (const TVxXmlNodeAttribute* d = Node.Attributes().AttributeByName("direction"))
            if (DirectionOf(UpperCaseAscii(d->Value())) == dirNone)
                Warn(&Node, "direction \"" + d->Value() + "\" is none of " + DirectionWordList());
        // An operator attribute rules out a curve whether or not its word is known, so both cases
        // return before Curve. With an unknown word the children are not walked either, since they
        // count neither as operands nor as points.
        if (const TVxXmlNodeAttribute* o = Node.Attributes().AttributeByName("operator")) {
            if (OperatorOf(UpperCaseAscii(o->Value())) == opNone)
                Warn(&Node, "operator \"" + o->Value() + "\" is none of " + OperatorWordList() +
                                ": the expression has no operands and no points");
            else
                Operands(Node, Depth + 1);
            return;
        }
        Curve(Node);
    }

    void Operands(const TVxXmlNode& Node, int Depth)
    {
        const TVxXmlNodeList& children = Node.Children();
        for (std::int32_t i = 0; i < children.Count(); ++i) {
            const TVxXmlNode& child = children.Items(i);
            // Points belong to curves, and an operator takes its input from its operands. Other
            // children go back to Expression, which reports those that are no expression elements.
            if (UpperCaseAscii(child.Name()) == "REFPOINT")
                Warn(&child, "points under an operator are ignored");
            else
                Expression(child, Depth);
        }
    }

    void Curve(const TVxXmlNode& Node)
    {
        if (!Node.Attributes().AttributeByName("value"))
            Warn(&Node, "a curve without \"value\" never gets a value");
        const TVxXmlNodeList& children = Node.Children();
        bool any = false;
        float lastX = 0;
        for (std::int32_t i = 0; i < children.Count(); ++i) {
            const TVxXmlNode& child = children.Items(i);
            if (UpperCaseAscii(child.Name()) != "REFPOINT") {
                Unknown(child);
                continue;
            }
            Attributes(child, {"x", "y"});
            Childless(child);
            float x;
            const TVxXmlNodeAttribute* a = child.Attributes().AttributeByName("x");
            if (!a || !ParseSoundSetFloat(a->Value(), x))
                continue; // the loader reports it
            // The negated comparison catches equal values and NaN too, and any skips it for the
            // first point. A point is measured against the one before it, not the highest so far:
            // for x = 0, 10, 5, 7 the 5 is reported and the 7 is not.
            if (any && !(x > lastX))
                Warn(&child, "x = " + a->Value() + " is not above the x of the point before: the points of a curve "
                             "must ascend in x");
            any = true;
            lastX = x;
        }
        // Points count here by a readable x, so a curve whose points all lack one is reported as
        // having none.
        if (!any)
            Warn(&Node, "a curve without points fails whenever it is evaluated");
    }

    void ValueName(const TVxXmlNode& Node, const std::string& Name)
    {
        const std::string upper = UpperCaseAscii(Name);
        // Defined is empty when the definitions file is missing or names no value.
        // CheckDefinitions has then said so once, and a warning for each name in the set would add
        // nothing.
        if (Defined.empty() || Defined.count(upper))
            return;
        std::string close;
        // Names of up to three characters may differ by one edit and longer ones by two, since two
        // edits would make most short names look alike. "SPED" finds "SPEED" at one edit; "RMP"
        // does not find "RPM", because a swap of two letters counts as two changes.
        for (const auto& [definedUpper, spelling] : Defined)
            if (Distance(upper, definedUpper) <= (upper.size() <= 3 ? 1u : 2u)) {
                // The first match opens the bracket and later ones follow after a comma; the
                // bracket is closed below if there was a match.
                close += close.empty() ? " (close: " : ", ";
                close += spelling;
            }
        if (!close.empty())
            close += ")";
        Warn(&Node, "value \"" + Name + "\" is not in the definitions file: it gets ID -1 and never a value" + close);
    }

    // The edits (a letter added, dropped or changed) that turn A into B.
    static std::size_t Distance(const std::string& A, const std::string& B)
    {
        // One row of the edit-distance table is kept: before round i, row[j] holds the edits from
        // the first i - 1 characters of A to the first j of B. The starting row is the cost of
        // building B's beginnings from nothing.
        std::vector<std::size_t> row(B.size() + 1);
        for (std::size_t j = 0; j <= B.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= A.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= B.size(); ++j) {
                // The old row[j] is saved before it is overwritten, as the next column needs it as
                // its diagonal. For "AB" and "B" the row goes from 0 1 to 1 1 and then to 2 1, so
                // the distance is 1: the A is dropped.
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (A[i - 1] != B[j - 1])});
                diagonal = above;
            }
        }
        return row[B.size()];
    }

    void Attributes(const TVxXmlNode& Node, std::initializer_list<const char*> Known)
    {
        const TVxXmlNodeAttributeList& attributes = Node.Attributes();
        for (std::int32_t i = 0; i < attributes.Count(); ++i) {
            const std::string& name = attributes.Items(i).Name();
            bool known = false;
            for (const char* k : Known)
                known = known || name == k;
            if (!known)
                Warn(&Node, "attribute \"" + name + "\" is not known here and is ignored");
        }
    }

    void Childless(const TVxXmlNode& Node)
    {
        for (std::int32_t i = 0; i < Node.Children().Count(); ++i)
            Unknown(Node.Children().Items(i));
    }

    void Unknown(const TVxXmlNode& Node)
    {
        Warn(&Node, "element <" + Node.Name() + "> is not known here and is ignored");
    }

    const std::string& FFile;
    std::vector<TSoundSetWarning>& FWarnings;
    std::set<int> FFolded; // send targets whose fold was noted
};

std::map<std::string, std::string> CheckDefinitions(const std::string& FileName,
                                                    std::vector<TSoundSetWarning>& Warnings)
{
    std::map<std::string, std::string> names;
    // The file is opened just to learn whether it can be read. The empty map returned here
    // switches off the check of value names.
    if (!std::ifstream(FileName)) {
        Warnings.push_back({FileName, "the definitions file is missing: no value gets an ID", false});
        return names;
    }
    const TIniFile ini(FileName);
    const std::vector<std::string> keys = ini.ReadSection(DefinitionsSection);
    if (keys.empty())
        Warnings.push_back({FileName, std::string("no value in section [") + DefinitionsSection + "]", false});
    std::map<std::int32_t, std::string> byId;
    for (const std::string& key : keys) {
        // When two keys differ only in letter case, emplace keeps the spelling that came first,
        // and that is the one suggested for misspelt names.
        names.emplace(UpperCaseAscii(key), key);
        const std::int32_t id = ini.ReadInteger(DefinitionsSection, key, 0);
        // emplace leaves an existing entry alone, so an ID stays with the first key that had it.
        // If RPM and Speed both have ID 1, the warning names RPM as the one that gets the values,
        // and a third key with ID 1 is compared with RPM again.
        const auto [first, added] = byId.emplace(id, key);
        if (!added)
            Warnings.push_back({FileName,
                                "ID " + std::to_string(id) + " is named twice, by " + first->second + " and " + key +
                                    ": only " + first->second + " gets its values",
                                false});
    }
    return names;
}

} // namespace

std::vector<TSoundSetWarning> CheckSoundSet(const std::string& FileName, const std::string& DefinitionsFileName,
                                            const TSounds& Loaded, int OutputRate,
                                            const audio::TSpeakerLayout& Layout)
{
    std::vector<TSoundSetWarning> warnings;
    TChecker checker(FileName, warnings);
    checker.OutputRate = OutputRate;
    checker.Layout = Layout;
    // This must come before the walk, which looks names up in Defined, and it puts the warnings
    // about the definitions ahead of those about the set.
    checker.Defined = CheckDefinitions(DefinitionsFileName, warnings);

    TVxXML document;
    document.LoadFromFile(FileName);
    // An unfinished comment or tag belongs to no element, so these warnings are given for the file
    // as a whole. The test for an open element below is separate, because a file cut off inside a
    // tag can also leave elements open.
    if (document.EndedInsideComment())
        checker.Warn(nullptr, "the file ends inside a comment (\"<!--\" without its \"-->\"), which hides everything "
                              "after it: is it cut off?");
    else if (document.EndedInsideTag())
        checker.Warn(nullptr, "the file ends inside a tag, which is dropped: is it cut off?");
    if (const TVxXmlNode* open = document.Nodes().CurrentNode())
        checker.Warn(open, "the file ends with this element still open: is it cut off?");
    // A document without any element has no root, and the walk is then skipped.
    if (const TVxXmlNode* root = document.Nodes().FirstNode())
        checker.Root(*root);

    // Starting at 1 leaves sets of no or one sound uncompared, and keeps Get(0) from being called
    // on an empty list. The first sound is the measure for the others: rates of 48000, 44100 and
    // 44100 give two notes, though the first is the odd one out.
    for (std::int32_t i = 1; i < Loaded.Count(); ++i) {
        const TWaveFormat& first = Loaded.Get(0).FStream->Format();
        const TSound& s = Loaded.Get(i);
        const TWaveFormat& f = s.FStream->Format();
        if (f.nSamplesPerSec != first.nSamplesPerSec || f.nChannels != first.nChannels)
            warnings.push_back({FileName + ": sound \"" + s.FName + "\"",
                                TAudioFileStream::OpenedPath(s.FFileName) + " has " + std::to_string(f.nSamplesPerSec) +
                                    " Hz, " + std::to_string(f.nChannels) + " channel(s); " +
                                    TAudioFileStream::OpenedPath(Loaded.Get(0).FFileName) + " has " +
                                    std::to_string(first.nSamplesPerSec) + " Hz, " + std::to_string(first.nChannels),
                                true});
    }
    return warnings;
}

std::string WarningLine(const TSoundSetWarning& Warning)
{
    return Warning.Where + (Warning.Note ? ": note: " : ": warning: ") + Warning.Text;
}
