#pragma once
// The sound-set loader: reads a sound-set XML file into sounds with their wave streams and
// expression trees, binding every value name to a registry ID. Main thread only.
//
// File format, in short: the first top-level element is the root (any name) with a "name"; its
// children named "sound" (any letter case) each have a "name", an optional "looped" ("True",
// "False" in any case, or a number: 0 is not looped) and a first child named exactly "file" with
// the wave's "name", relative to BasePath. A sound's first "volume", "pan", "frequency" and
// "trigger" children are expressions: curves of "REFPOINT" children with "x" and "y" over the
// dataset named by "value", or operators ("operator" attribute, or elements named ADD, SUBTRACT,
// MULTIPLY, DIVIDE, MODULO) over operand elements. "direction" (UP, DOWN, BOTH) selects the
// trigger rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "sound/uDependency.h"

class TDatasets;
class TDirectSound;
class TSounds;
class TVxXmlNode;

// The one message a faulty sound set gives.
inline constexpr const char* LoadErrorMessage = "Fehler beim Einlesen der Datei!";

class ESoundSetError;

// Shows Message to the user (modally, in the window) with Fault, which says what is wrong and
// where: its text in English for the tools, German() for the window, Line() in the file.
using TLoadErrorDisplay = std::function<void(const std::string& Message, const ESoundSetError& Fault)>;

// Deepest expression nesting a set may have. Deeper files are refused instead of exhausting the
// stack while the tree is built, evaluated or destroyed.
inline constexpr int MaxExpressionDepth = 256;

// What a load tells while it runs, and how it is asked to end early. Report runs on the loading
// thread once per sound and some twenty times a second while the load waits for a wave: with
// the sounds appended so far, the sound elements in the set, and the name of the sound being
// read. Returning false cancels the load, which then keeps the sounds appended so far, says
// nothing and returns false. Serial reads the waves one after the other on the loading thread,
// as each sound comes, instead of ahead on every core.
struct TLoadProgress {
    std::function<bool(int Done, int Total, const std::string& Sound)> Report;
    bool Serial = false;
};

// Reads FileName and appends one TSound per sound element to Sounds, in file order. BasePath is
// put in front of every wave file name as it stands (a backslash in the name separates
// directories). Errors while the file is opened or read propagate and leave Sounds empty. Any
// fault in the content ends the load: ShowError runs once with LoadErrorMessage, the sounds
// before the faulty one stay, nothing built for the faulty one does, and the call returns
// normally. Names the registry lacks are appended to it, in document order, either way. A stop
// noted by NoteStopSignals ends the load with EStopped, between sounds and inside a wave's
// decoding, the sounds read so far kept. The waves are read on worker threads ahead of their
// sounds, with the resampler's copies only where a sound's frequency expression lets it play
// fast enough to read them (uDependencyRange.h); the loading thread waits for each in turn.
// False when Progress cancelled the load.
bool LoadSoundSet(TSounds& Sounds, const std::string& FileName, const std::string& BasePath,
                  const TLoadErrorDisplay& ShowError, TDatasets& Datasets, TDirectSound* DirectSound,
                  const TLoadProgress& Progress = {});

// The expression tree for one expression element. Raises ESoundSetError for a curve point
// without a valid "x" or "y", or nesting deeper than MaxExpressionDepth.
std::unique_ptr<TDependency> ParseDependency(const TVxXmlNode& Node, TDatasets& Datasets, int Depth = 0);

// The words of the format, upper-cased: an operator ("ADD", "SUBTRACT", "MULTIPLY", "DIVIDE",
// "MODULO"; opNone for any other), a trigger direction ("UP", "DOWN", "BOTH"; dirNone for any
// other), and the names of the expression elements that read "operator", "direction" and curve
// points ("VOLUME", "PAN", "FREQUENCY", "DEPENDENCY", "TRIGGER", "LOWPASS", "HIGHPASS", "SEND").
TDependencyOperator OperatorOf(const std::string& Upper);
TTriggerDirection DirectionOf(const std::string& Upper);
// The other way: the word of Op or Dir; "" for opNone, dirNone and a code without a word.
const char* OperatorWord(TDependencyOperator Op);
const char* DirectionWord(TTriggerDirection Dir);
// All the operator words, or all the direction words, for a message: "UP, DOWN and BOTH".
std::string OperatorWordList();
std::string DirectionWordList();
bool IsExpressionElement(const std::string& Upper);

// The range of a filter's "q"; outside it, and when it is no number, the filter takes
// TSound::DefaultFilterQ.
inline constexpr float MinFilterQ = 0.5f;
inline constexpr float MaxFilterQ = 10.0f;

// Where an element stands, for messages: its ancestors from the root, then the element, each
// with its "name" when it has one, as in <soundset name="Demo"> <sound name="Motor"> <volume>.
std::string ElementPath(const TVxXmlNode& Node);

// A fault in a sound set's content. Its text says where (the element's path) and what, in
// English for the tools; German() says the same for the window, and Line() (counted from 1; 0
// when not known) where the element starts in the file.
class ESoundSetError : public std::runtime_error {
public:
    // The fault What (German: the same in German) at Node, or in the file as a whole.
    ESoundSetError(const TVxXmlNode* Node, const std::string& What, const std::string& German);
    const std::string& German() const { return FGerman; }
    std::int32_t Line() const { return FLine; }

private:
    std::string FGerman;
    std::int32_t FLine = 0;
};

// A decimal number as sound sets write it: optional blanks, an optional sign, digits with an
// optional "." and further digits, an optional exponent, optional blanks; never a decimal comma.
// False for anything else, and for a value outside the 32-bit float range.
bool ParseSoundSetFloat(const std::string& Text, float& Value);
