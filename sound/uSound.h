#pragma once
// The loaded sound set and the update pass that turns server values into sound: every sound is a
// wave file played through its own stream, with up to four expressions for its volume, pan,
// playback frequency and trigger. Main thread only (the streams' own work is brought onto the
// main thread by the audio layer, so Playing does not change while a pass runs); nothing is
// locked, nothing blocks.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio/DXSounds.h"
#include "sound/uDependency.h"
#include "sound/uOwningList.h"

class TDatasets;

class TSound {
public:
    // Takes ownership of the four expressions (each may be null) at the call, whether or not
    // construction succeeds. Creates the stream on DSound, opens FileName and sets Looped. When
    // any of that fails (EAudioError, for instance for a file that cannot be opened), everything
    // made so far and the four expressions are destroyed as the destructor does it, and the error
    // passes on.
    TSound(std::string Name, std::string FileName, std::unique_ptr<TDependency> VolumeDep,
           std::unique_ptr<TDependency> PanDep, std::unique_ptr<TDependency> FrequencyDep,
           std::unique_ptr<TDependency> TriggerDep, bool Looped, TDirectSound* DSound);
    TSound(const TSound&) = delete;
    TSound& operator=(const TSound&) = delete;
    // Destroys the stream first (which ends its playback), then the volume, pan, frequency and
    // trigger expressions.
    ~TSound();

    std::string FName;     // listed by the main window
    std::string FFileName; // full path of the wave file
    std::unique_ptr<TDependency> FVolumeDep;
    std::unique_ptr<TDependency> FPanDep;
    std::unique_ptr<TDependency> FFrequencyDep;
    std::unique_ptr<TDependency> FTriggerDep; // its root's FDirection selects the trigger rule
    static constexpr float DefaultFilterQ = 0.70710678f; // Butterworth
    // The filters' cutoffs in Hz, each with its resonance q; without an expression, no filter.
    struct TFilter {
        std::unique_ptr<TDependency> Dep;
        float Q = DefaultFilterQ;
    };
    TFilter FLowPass, FHighPass;
    // Where the sound is heard: each send's target (audio::SendTargetOfName) and the expression
    // of its level, null for full level. Without sends, the front pair at full level.
    struct TSend {
        int Target;
        std::unique_ptr<TDependency> Dep;
    };
    std::vector<TSend> FSends;
    std::unique_ptr<TAudioFileStream> FStream;
    bool FLooped;
    // The last trigger state the trigger rule acted on; false at creation, changed only by
    // UpdateSounds.
    bool FTriggered = false;

    // Takes the two filters' expressions (each may be null) and their q, and gives the stream
    // those filters, their cutoffs letting the sound through until the first update pass.
    void SetFilters(TFilter LowPass, TFilter HighPass);
    // Takes the sends and, when there are any, gives the stream them: those without an
    // expression at full level, the others silent until the first update pass.
    void SetSends(std::vector<TSend> Sends);

private:
    void DestroyParts() noexcept;
};

// The set, in file order. The loader appends to FList directly, handing each sound over.
class TSounds : public TOwningList<TSound> {
public:
    using TOwningList<TSound>::FList;
    std::string FName; // the set's name as the file gives it
};

// The update pass, run after every value message while the audio is started. For each sound in
// order, four steps (five and six for a sound with filters: its low-pass and its high-pass cutoff,
// v in Hz, after Frequency; then for a sound with sends, its send levels, each v clamped to 0..1,
// NaN to 0, several to one target adding up), each writing its stream setting on every pass:
//   Volume    = Round(v * 3000) - 3000 (hundredths of a decibel; 0 without an expression),
//   Pan       = Round(v) * 3000 (0 without an expression),
//   Frequency = Round((v * 0.975 + 0.025) * R), R the file's own rate (R without an expression),
//   Trigger   = play, stop or rewind by the trigger root's direction and FTriggered (without an
//               expression, or with dirNone: play when not playing).
// v is the expression's value. Round is to nearest with ties to even on 64 bits, of which the low
// 32 bits are used; the subtraction of 3000 and the multiplication by 3000 wrap around in 32
// bits; the products are computed in extended precision. A setting outside the stream's range is
// refused by the stream and is no error.
// Nothing is caught: an EMathError from an expression or a Round, or a stream's error, leaves the
// pass at once. The sounds before the failing one are fully updated, the failing one keeps what
// its earlier steps applied, the later ones are untouched on this pass. The second form notes an
// arithmetic fault in Fault instead of raising it, and leaves the pass at it just the same (a
// stream's error still raises): for the hosts of the data link, which run it on every message.
void UpdateSounds(TSounds& Sounds, TDatasets& Datasets);
void UpdateSounds(TSounds& Sounds, TDatasets& Datasets, TMathFault& Fault);

// Plays every sound's stream, first to last, from where each stands.
void StartSounds(TSounds& Sounds);
// Stops every sound's stream, first to last; FTriggered and everything else stay as they are.
void StopSounds(TSounds& Sounds);

// The start of the audio, as the start button gives it: nothing is to be heard at a setting the
// values received so far would not give. While the master output Primary is still silent, the
// values go through one update pass, every sound's stream plays, and a second pass applies the
// trigger rules (each pass's error is dropped, as a value message's is); then Primary plays.
void StartAudio(TDirectSoundBuffer& Primary, TSounds& Sounds, TDatasets& Datasets);

// For a host of the data link where no user clicks Start: the first values start the audio
// (StartAudio), unless Primary plays already.
void StartOnValues(TDirectSoundBuffer& Primary, TSounds& Sounds, TDatasets& Datasets);
// The update pass as a host of the data link runs it after a value message: an arithmetic fault
// comes back made but not thrown, null when the pass went through (a stream's error still
// raises). Every message may fail the pass, and unwinding the stack for each would cost more
// than the pass.
std::exception_ptr RunValuePass(TSounds& Sounds, TDatasets& Datasets);
