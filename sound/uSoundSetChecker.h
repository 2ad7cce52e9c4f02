#pragma once
// The sound-set checker: what a set that loads may still get wrong. The loader accepts these
// sets as they are; the checker only tells their author, one line per finding, with where.
// Main thread only.

#include <string>
#include <vector>

#include "audio/uSpeakerLayout.h"

class TSounds;

struct TSoundSetWarning {
    // "FILE:LINE:COLUMN: <root name="..."> <sound name="..."> <volume>" and the like: the file,
    // and the element when there is one with where its tag starts.
    std::string Where;
    std::string Text;
    // Informational only: worth knowing, wrong in no way (a --strict check passes all the same).
    bool Note = false;
};

// Checks the sound-set file FileName against the definitions file DefinitionsFileName, and
// Loaded, the sounds that loading FileName gave (their wave formats), for:
// - a value name the definitions file lacks (it gets ID -1 and never a value);
// - a file that ends inside a tag or with elements still open;
// - an attribute or element the format does not know, an operator or direction word it does not
//   know, a curve without points;
// - a curve whose points are not ascending in x;
// - a trigger without a direction;
// - a filter's q that is no number or lies outside 0.5 .. 10, and a filter whose cutoff curve
//   never leaves the range that lets the sound through at OutputRate (Hz);
// - a send without "to", or to a target there is not (the send is ignored);
// - a send to a group Layout lacks, once per group (a note: where it goes instead);
// - a wave file whose rate or channel count differs from the first sound's (a note);
// - a definitions file that is missing, or names an ID twice.
// Reading errors of the set file propagate as the loader's do.
std::vector<TSoundSetWarning> CheckSoundSet(const std::string& FileName, const std::string& DefinitionsFileName,
                                            const TSounds& Loaded, int OutputRate = 48000,
                                            const audio::TSpeakerLayout& Layout = audio::TSpeakerLayout());

// "Where: warning: Text", or "note" in place of "warning".
std::string WarningLine(const TSoundSetWarning& Warning);
