/*
 * Turns a sound-set XML document into sounds appended to a TSounds. LoadSoundSet first lets
 * WavesAhead walk the elements on a copy of the registry to learn which waves are needed and how
 * fast they can play. It then walks them again, parsing against the real registry, waiting for
 * each wave and building its sound. Both walks share the same parsing helpers and must take the
 * same steps in the same order, or the waves read ahead no longer match the sounds. A content
 * fault travels as ESoundSetError up to LoadSoundSet, which shows it; a stop passes through as
 * EStopped.
 */
#include "sound/uSoundSetLoader.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "audio/uSpeakerLayout.h"
#include "os/uStopSignal.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uDependencyRange.h"
#include "sound/uSound.h"
#include "xml/VxXml.h"

namespace {

// Unlike std::isdigit, this depends on no locale and is defined for negative char values, which
// the bytes of non-ASCII text can be.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The number syntax of sound sets, checked by hand so that nothing locale-dependent or more
// permissive (hexadecimal, "inf", "nan") slips through; the conversion is then exact.
bool ParseDecimal(const std::string& Text, long double& Value)
{
    std::size_t b = 0, e = Text.size();
    while (b < e && Text[b] == ' ')
        ++b;
    while (e > b && Text[e - 1] == ' ')
        --e;
    std::size_t i = b;
    if (i < e && (Text[i] == '+' || Text[i] == '-'))
        ++i;
    // Where the number starts after its sign: "+1.5" is converted from the "1", while "-1.5" is
    // converted from the minus.
    const std::size_t mantissa = i;
    std::size_t digits = 0;
    for (; i < e && IsDigit(Text[i]); ++i)
        ++digits;
    if (i < e && Text[i] == '.')
        for (++i; i < e && IsDigit(Text[i]); ++i)
            ++digits;
    // Digits on both sides of the point count together, so "5." and ".5" pass, while ".", "+" and
    // blank text end here. Past this check Text[b] exists, which the conversion below relies on.
    if (digits == 0)
        return false;
    if (i < e && (Text[i] == 'e' || Text[i] == 'E')) {
        ++i;
        if (i < e && (Text[i] == '+' || Text[i] == '-'))
            ++i;
        const std::size_t exponent = i;
        while (i < e && IsDigit(Text[i]))
            ++i;
        if (i == exponent)
            return false;
    }
    if (i != e)
        return false;

    // from_chars takes no leading "+".
    const char* first = Text.data() + (Text[b] == '+' ? mantissa : b);
    // The conversion must use up everything up to the trailing blanks; a value outside the range
    // of long double sets ec and is refused as well.
    const auto [end, ec] = std::from_chars(first, Text.data() + e, Value);
    return ec == std::errc() && end == Text.data() + e && std::isfinite(Value);
}

// Only a missing attribute is a fault; an empty value, as in name="", is returned as it stands.
const std::string& Required(const TVxXmlNode& Node, const char* Attribute)
{
    const TVxXmlNodeAttribute* a = Node.Attributes().AttributeByName(Attribute);
    if (!a)
        throw ESoundSetError(&Node, std::string("attribute \"") + Attribute + "\" is missing",
                             std::string("das Attribut „") + Attribute + "“ fehlt");
    return a->Value();
}

// A text such as "1,5" fails in ParseSoundSetFloat, and its comma adds the hint about the decimal
// point to the German message only.
float RequiredFloat(const TVxXmlNode& Node, const char* Attribute)
{
    const std::string& text = Required(Node, Attribute);
    float value;
    if (!ParseSoundSetFloat(text, value))
        throw ESoundSetError(&Node, std::string("attribute \"") + Attribute + "\" is not a number: \"" + text + "\"",
                             std::string("das Attribut „") + Attribute + "“ ist keine Zahl: „" + text + "“" +
                                 (text.find(',') != std::string::npos ? " (Dezimalpunkt statt Komma)" : ""));
    return value;
}

// A missing attribute means looped. The words are compared without trimming, so "True" with a
// blank beside it matches neither word and is a fault, whereas a number may have blanks around it:
// " 0 " is not looped and "-1" is.
bool ParseLooped(const TVxXmlNode& Sound)
{
    const TVxXmlNodeAttribute* a = Sound.Attributes().AttributeByName("looped");
    if (!a)
        return true;
    const std::string text = UpperCaseAscii(a->Value());
    if (text == "TRUE")
        return true;
    if (text == "FALSE")
        return false;
    long double number;
    if (!ParseDecimal(text, number))
        throw ESoundSetError(&Sound, "attribute \"looped\" is neither True, False nor a number: \"" + a->Value() + "\"",
                             "das Attribut „looped“ ist weder True noch False noch eine Zahl: „" + a->Value() + "“");
    return number != 0;
}

// Null when Sound has no such child. Parsing may append value names to Datasets, so the order in
// which callers ask for the expressions decides the order of new registry entries.
std::unique_ptr<TDependency> OptionalExpression(const TVxXmlNode& Sound, const char* Name, TDatasets& Datasets)
{
    const TVxXmlNode* node = Sound.Children().NodeByName(Name);
    return node ? ParseDependency(*node, Datasets) : nullptr;
}

// A filter element's expression and its q; a q that is no number or lies outside MinFilterQ ..
// MaxFilterQ gives the default (the checker says so).
TSound::TFilter OptionalFilter(const TVxXmlNode& Sound, const char* Name, TDatasets& Datasets)
{
    TSound::TFilter filter;
    const TVxXmlNode* node = Sound.Children().NodeByName(Name);
    if (!node)
        return filter;
    // Parsed before q is looked at, so a bad q costs only the q: with q="12" the filter keeps its
    // expression and the default Q.
    filter.Dep = ParseDependency(*node, Datasets);
    float q;
    if (const TVxXmlNodeAttribute* a = node->Attributes().AttributeByName("q"))
        if (ParseSoundSetFloat(a->Value(), q) && q >= MinFilterQ && q <= MaxFilterQ)
            filter.Q = q;
    return filter;
}

// The sound's sends to the targets there are, in file order; one to a target there is not is
// ignored (the checker says so). A send with neither points nor an operator sends at full level.
std::vector<TSound::TSend> Sends(const TVxXmlNode& Sound, TDatasets& Datasets)
{
    std::vector<TSound::TSend> sends;
    const TVxXmlNodeList& children = Sound.Children();
    for (std::int32_t i = 0; i < children.Count(); ++i) {
        const TVxXmlNode& node = children.Items(i);
        if (LowerCaseAscii(node.Name()) != "send")
            continue;
        const TVxXmlNodeAttribute* to = node.Attributes().AttributeByName("to");
        int target;
        // Skipped before ParseDependency runs, so an ignored send neither adds value names to the
        // registry nor raises a fault for a bad curve point.
        if (!to || !audio::SendTargetOfName(to->Value(), target))
            continue;
        bool points = false;
        for (std::int32_t j = 0; j < node.Children().Count(); ++j)
            points = points || UpperCaseAscii(node.Children().Items(j).Name()) == "REFPOINT";
        // A null expression stands for full level. Such a send is not parsed at all, so a "value"
        // on it does not reach the registry. An "operator" attribute, even with an unknown word,
        // makes the send count as an expression.
        const bool full = !points && !node.Attributes().AttributeByName("operator");
        sends.push_back({target, full ? nullptr : ParseDependency(node, Datasets)});
    }
    return sends;
}

// Every wave the load will read before it meets a fault, with the highest multiple of its own
// rate a sound plays it at, in file order: the sounds as the load reads them, parsed into a
// copy of the registry so that the registry gets its names in document order all the same.
struct TWaveNeed {
    std::string Path;
    double Factor;
};

// Mirrors the checks and the parsing order of the loop in LoadSoundSet; a step changed there has
// to change here too. A sound enters the list only after all its parts have parsed, so at a fault
// the list holds just the waves of the sounds before it.
std::vector<TWaveNeed> WavesAhead(const TVxXmlNodeList& Elements, const std::string& BasePath, const TDatasets& Datasets)
{
    std::vector<TWaveNeed> needs;
    std::map<std::string, std::size_t> byPath;
    TDatasets scratch = Datasets;
    try {
        for (std::int32_t i = 0; i < Elements.Count(); ++i) {
            const TVxXmlNode& element = Elements.Items(i);
            if (LowerCaseAscii(element.Name()) != "sound")
                continue;
            Required(element, "name");
            const TVxXmlNode* file = element.Children().NodeByName("file");
            // The load raises a fault at this element, so no wave past it will be wanted.
            if (!file)
                break;
            const std::string path = BasePath + Required(*file, "name");
            ParseLooped(element);
            OptionalExpression(element, "volume", scratch);
            OptionalExpression(element, "pan", scratch);
            const double factor = FrequencyFactor(OptionalExpression(element, "frequency", scratch).get());
            OptionalExpression(element, "trigger", scratch);
            OptionalFilter(element, "lowpass", scratch);
            OptionalFilter(element, "highpass", scratch);
            Sends(element, scratch);
            // The map holds indexes rather than pointers because needs may move its items as it
            // grows. A wave used twice, with factors 1 and 2, gives one entry with factor 2,
            // enough for both sounds.
            const auto [at, added] = byPath.emplace(path, needs.size());
            if (added)
                needs.push_back({path, factor});
            else
                needs[at->second].Factor = std::max(needs[at->second].Factor, factor);
        }
    } catch (const std::exception&) {
        // The load itself meets the fault and says it.
    }
    return needs;
}

// Forgets the waves read ahead when the load ends, however it ends.
struct TPreloads {
    TDirectSound* Device;
    // Runs on a normal return, on a cancel and when EStopped leaves LoadSoundSet; Device is null
    // when the load has no sound device.
    ~TPreloads()
    {
        if (Device)
            Device->DropPreloads();
    }
};

// The words of the format for the operators and the trigger directions, both ways.
template <typename T>
struct TWord {
    const char* Word;
    T Value;
};
const TWord<TDependencyOperator> OperatorWords[] = {
    {"ADD", opAdd}, {"SUBTRACT", opSubtract}, {"MULTIPLY", opMultiply}, {"DIVIDE", opDivide}, {"MODULO", opModulo}};
const TWord<TTriggerDirection> DirectionWords[] = {{"UP", dirUp}, {"DOWN", dirDown}, {"BOTH", dirBoth}};

// Compares exactly, so the caller must pass the word already upper-cased. N comes from the table,
// so a new row is found here, in WordOf and in WordList without further change.
template <typename T, std::size_t N>
T ValueOf(const TWord<T> (&Words)[N], const std::string& Upper, T None)
{
    for (const TWord<T>& w : Words)
        if (Upper == w.Word)
            return w.Value;
    return None;
}

template <typename T, std::size_t N>
const char* WordOf(const TWord<T> (&Words)[N], T Value)
{
    for (const TWord<T>& w : Words)
        if (Value == w.Value)
            return w.Word;
    return "";
}

// "A, B and C".
template <typename T, std::size_t N>
std::string WordList(const TWord<T> (&Words)[N])
{
    std::string list;
    // For the three directions the separators are "", ", " and " and ", which gives "UP, DOWN and
    // BOTH".
    for (std::size_t i = 0; i < N; ++i)
        list += std::string(i == 0 ? "" : i + 1 < N ? ", " : " and ") + Words[i].Word;
    return list;
}

} // namespace

ESoundSetError::ESoundSetError(const TVxXmlNode* Node, const std::string& What, const std::string& German)
    : std::runtime_error(Node ? ElementPath(*Node) + ": " + What : What),
      FGerman(Node ? ElementPath(*Node) + ": " + German : German),
      FLine(Node ? Node->Line() : 0)
{
}

TDependencyOperator OperatorOf(const std::string& Upper)
{
    return ValueOf(OperatorWords, Upper, opNone);
}

TTriggerDirection DirectionOf(const std::string& Upper)
{
    return ValueOf(DirectionWords, Upper, dirNone);
}

const char* OperatorWord(TDependencyOperator Op)
{
    return WordOf(OperatorWords, Op);
}

const char* DirectionWord(TTriggerDirection Dir)
{
    return WordOf(DirectionWords, Dir);
}

std::string OperatorWordList()
{
    return WordList(OperatorWords);
}

std::string DirectionWordList()
{
    return WordList(DirectionWords);
}

bool IsExpressionElement(const std::string& Upper)
{
    return Upper == "VOLUME" || Upper == "PAN" || Upper == "FREQUENCY" || Upper == "DEPENDENCY" || Upper == "TRIGGER" ||
           Upper == "LOWPASS" || Upper == "HIGHPASS" || Upper == "SEND";
}

// Climbs from Node to the root and puts each ancestor in front: first "<volume>", then "<sound
// name="Motor"> <volume>", and so on.
std::string ElementPath(const TVxXmlNode& Node)
{
    std::string path;
    for (const TVxXmlNode* p = &Node; p; p = p->Parent()) {
        const TVxXmlNodeAttribute* name = p->Attributes().AttributeByName("name");
        path = "<" + p->Name() + (name ? " name=\"" + name->Value() + "\"" : std::string()) + ">" +
               (path.empty() ? "" : " ") + path;
    }
    return path;
}

bool ParseSoundSetFloat(const std::string& Text, float& Value)
{
    long double wide;
    if (!ParseDecimal(Text, wide))
        return false;
    // The narrowing can overflow: "1e39" fits a long double but becomes infinite as a float and is
    // refused. Value has been overwritten by then, so callers must not use it after false. A value
    // too small for a float, such as "1e-60", becomes 0 and passes.
    Value = static_cast<float>(wide);
    return std::isfinite(Value);
}

// Builds the tree from the top down by calling itself for each operand with Depth + 1. An
// expression's own element has depth 0, so depth 256 is still accepted and 257 is refused before
// anything is built for it.
std::unique_ptr<TDependency> ParseDependency(const TVxXmlNode& Node, TDatasets& Datasets, int Depth)
{
    if (Depth > MaxExpressionDepth) {
        // The full path would repeat the operators hundreds of times; the expression's own
        // element, with the sound above it, is all the user needs to find it.
        const TVxXmlNode* top = &Node;
        // Depth counts the levels below the expression's own element, so climbing that many
        // parents lands on it.
        for (int d = Depth; d > 0 && top->Parent(); --d)
            top = top->Parent();
        throw ESoundSetError(top, "expressions nested deeper than " + std::to_string(MaxExpressionDepth) + " levels",
                             "Ausdrücke tiefer verschachtelt als " + std::to_string(MaxExpressionDepth) + " Ebenen");
    }

    auto children = std::make_unique<TDependencies>();
    auto curve = std::make_unique<TRefPoints>();
    std::int32_t id = -1;
    TTriggerDirection direction = dirNone;

    const std::string upper = UpperCaseAscii(Node.Name());
    TDependencyOperator op = OperatorOf(upper);
    const TVxXmlNodeList& elements = Node.Children();

    if (IsExpressionElement(upper)) {
        // The attribute decides alone: with it present the curve points are not read, even if its
        // word is unknown. operator="POWER" therefore gives opNone with an empty curve and no
        // operands.
        if (const TVxXmlNodeAttribute* a = Node.Attributes().AttributeByName("operator")) {
            op = OperatorOf(UpperCaseAscii(a->Value()));
        } else {
            for (std::int32_t i = 0; i < elements.Count(); ++i) {
                const TVxXmlNode& point = elements.Items(i);
                if (UpperCaseAscii(point.Name()) != "REFPOINT")
                    continue;
                const float x = RequiredFloat(point, "x");
                const float y = RequiredFloat(point, "y");
                curve->Add(x, y);
            }
        }
        if (const TVxXmlNodeAttribute* a = Node.Attributes().AttributeByName("direction"))
            direction = DirectionOf(UpperCaseAscii(a->Value()));
    }

    // Looked up before the operands are parsed, so a new name on an operator element enters the
    // registry ahead of those below it. Without "value" the ID stays -1.
    if (const TVxXmlNodeAttribute* a = Node.Attributes().AttributeByName("value"))
        id = Datasets.FindByName(a->Value()).ID;

    // Every child other than a curve point becomes an operand, whatever its name; one with an
    // unknown name still yields a node, with no operator and no curve. Without an operator, child
    // elements other than points are ignored.
    if (op != opNone)
        for (std::int32_t i = 0; i < elements.Count(); ++i) {
            const TVxXmlNode& operand = elements.Items(i);
            if (UpperCaseAscii(operand.Name()) != "REFPOINT")
                children->Add(ParseDependency(operand, Datasets, Depth + 1));
        }

    return std::make_unique<TDependency>(id, std::move(curve), std::move(children), op, direction);
}

bool LoadSoundSet(TSounds& Sounds, const std::string& FileName, const std::string& BasePath,
                  const TLoadErrorDisplay& ShowError, TDatasets& Datasets, TDirectSound* DirectSound,
                  const TLoadProgress& Progress)
{
    // A slice short enough for a window to repaint and to see a click on Cancel at once.
    constexpr int WaitSliceMs = 15;
    TVxXML document;
    // Stands outside the try block so that errors in opening or reading the file reach the caller
    // instead of ShowError.
    document.LoadFromFile(FileName);
    const TPreloads preloads{DirectSound};
    // Sounds may already hold entries, so progress counts only those this load appends.
    const int before = Sounds.Count();
    const auto report = [&](const std::string& Name, int Total) {
        return !Progress.Report || Progress.Report(Sounds.Count() - before, Total, Name);
    };

    try {
        if (document.Nodes().Count() == 0)
            throw ESoundSetError(nullptr, "the file holds no element", "die Datei enthält kein Element");
        const TVxXmlNode& root = document.Nodes().Items(0);
        Sounds.FName = Required(*document.Nodes().FirstNode(), "name");

        const TVxXmlNodeList& elements = root.Children();
        int total = 0;
        for (std::int32_t i = 0; i < elements.Count(); ++i)
            total += LowerCaseAscii(elements.Items(i).Name()) == "sound" ? 1 : 0;
        // Gives the caller the total, and a chance to cancel, before any wave is requested.
        if (!report("", total))
            return false;
        std::map<std::string, double> factors;
        // Has to run before the loop below touches Datasets, since WavesAhead copies the registry
        // as it is now. In serial mode the factors are only noted, and each wave is requested when
        // its sound comes up.
        if (DirectSound)
            for (const TWaveNeed& need : WavesAhead(elements, BasePath, Datasets)) {
                factors[need.Path] = need.Factor;
                if (!Progress.Serial)
                    DirectSound->Preload(need.Path, need.Factor);
            }

        for (std::int32_t i = 0; i < elements.Count(); ++i) {
            CheckStop();
            const TVxXmlNode& element = elements.Items(i);
            if (LowerCaseAscii(element.Name()) != "sound")
                continue;
            const std::string& name = Required(element, "name");
            if (!report(name, total))
                return false;
            const TVxXmlNode* file = element.Children().NodeByName("file");
            if (!file)
                throw ESoundSetError(&element, "no <file> element", "kein <file>-Element");
            const std::string& fileName = Required(*file, "name");
            const bool looped = ParseLooped(element);
            // Separate statements fix the order in which new value names reach the registry; as
            // arguments of one call their order would be unspecified. WavesAhead parses in the
            // same order.
            auto volume = OptionalExpression(element, "volume", Datasets);
            auto pan = OptionalExpression(element, "pan", Datasets);
            auto frequency = OptionalExpression(element, "frequency", Datasets);
            auto trigger = OptionalExpression(element, "trigger", Datasets);
            auto lowPass = OptionalFilter(element, "lowpass", Datasets);
            auto highPass = OptionalFilter(element, "highpass", Datasets);
            auto sends = Sends(element, Datasets);
            const std::string path = BasePath + fileName;
            if (DirectSound) {
                if (Progress.Serial)
                    if (const auto need = factors.find(path); need != factors.end())
                        DirectSound->Preload(path, need->second, true);
                // Waits in short slices so that a stop or a cancel is noticed while a long wave is
                // still being read. On a cancel the parsed expressions of this sound are released
                // and the sounds already appended stay.
                while (!DirectSound->Preloaded(path, WaitSliceMs)) {
                    CheckStop();
                    if (!report(name, total))
                        return false;
                }
            }
            try {
                // The sound joins the list only after its filters and sends are set, so an
                // exception in any of these steps leaves no half-built entry behind.
                auto sound = std::make_unique<TSound>(name, path, std::move(volume), std::move(pan), std::move(frequency),
                                                      std::move(trigger), looped, DirectSound);
                sound->SetFilters(std::move(lowPass), std::move(highPass));
                sound->SetSends(std::move(sends));
                Sounds.FList.push_back(std::move(sound));
            } catch (const EStopped&) {
                throw;
            } catch (const std::exception& e) {
                const auto* audio = dynamic_cast<const EAudioError*>(&e);
                // Adds the element's path and line to an error that knows neither. Where there is
                // no German text, the original one serves for both languages.
                throw ESoundSetError(&element, e.what(), audio && !audio->German().empty() ? audio->German() : e.what());
            }
        }
    } catch (const EStopped&) {
        throw;
    } catch (const std::exception& e) {
        // The waves of the sounds past the fault are not wanted while the message shows.
        if (DirectSound)
            DirectSound->DropPreloads();
        if (const auto* fault = dynamic_cast<const ESoundSetError*>(&e))
            ShowError(LoadErrorMessage, *fault);
        else
            ShowError(LoadErrorMessage, ESoundSetError(nullptr, e.what(), e.what()));
    }
    // Also reached after a fault has been shown: true means only that Progress did not cancel, not
    // that every sound was loaded.
    return true;
}
