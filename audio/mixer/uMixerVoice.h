#pragma once
// The mixer's voices as the audio thread keeps them, and what both of the mixer's threads share
// about them (uMixer.cpp is the main thread's side, uMixerRender.cpp the audio thread's).

#include <bit>
#include <cstdint>

#include "audio/mixer/uMixer.h"
#include "audio/mixer/uRamp.h"

namespace audio {

class TWaveStream;

// What the end of a voice's fade-out leads to.
enum class TAfter : std::uint8_t { Nothing, Stop, Restart, Release };

inline std::uint64_t PackGains(float Left, float Right)
{
    return std::uint64_t(std::bit_cast<std::uint32_t>(Left)) | (std::uint64_t(std::bit_cast<std::uint32_t>(Right)) << 32);
}

inline void UnpackGains(std::uint64_t Bits, float& Left, float& Right)
{
    Left = std::bit_cast<float>(std::uint32_t(Bits));
    Right = std::bit_cast<float>(std::uint32_t(Bits >> 32));
}

// One of a voice's filters: a topology-preserving state-variable filter (trapezoidal
// integrators), which stays stable and smooth while its cutoff moves every frame. G is
// tan(pi cutoff / rate), gliding to a new cutoff; Wet fades between the filter's output and the
// sound as it is, for a cutoff in the range that lets the sound through.
struct TFilterStage {
    bool On = false;
    float K = 0.0f; // 1 / q
    TRamp G, Wet;
    float Ic1[2] = {}, Ic2[2] = {}; // the integrators' states, per channel
};

struct alignas(64) TMixer::TVoice {
    // The wave it plays, as the kernels read it.
    struct TData {
        const void* Samples = nullptr;  // none when the wave let go of them for its copies
        const void* Doubled = nullptr;  // its copy at twice the rate, when made (uDoubledWave.h)
        const void* Filtered = nullptr; // its filtered copy, when made (uFilteredWave.h)
        int Channels = 1;
        bool IsFloat = false;
        std::int64_t Frames = 0;
        float Scale = 1.0f; // brings 16-bit sources to +-1.0
    } Data;
    // Where it plays, and how fast: a new rate glides in.
    struct TPlayhead {
        std::uint64_t Pos = 0;
        std::int64_t Passes = 0; // of the end since the last start
        std::uint64_t Step = 0, TargetStep = 0;
        int GlideLeft = 0;
    } Play;
    // A voice played from disk: its stream, its playhead counted as the stream counts frames (a
    // looped wave laid out end to end: 64 bits, since a looped voice plays on for days), the
    // stretch its window holds this block, and whether it went quiet for want of data.
    struct TDisk {
        TWaveStream* Stream = nullptr;
        std::int64_t Frame = 0;
        std::uint32_t Fraction = 0;
        std::int64_t WindowFirst = 0, WindowFrames = 0;
        bool Moved = false;   // since the window was filled
        bool Starved = false; // faded out, or silent, until the reader is ahead again
    } Disk;
    // How loud: the gains last taken from the main thread, ramping to them, and the fade.
    struct TLevel {
        std::uint64_t GainBits = 0;
        TRamp Left, Right, Fade;
        void Advance(int Frames)
        {
            Left.Advance(Frames);
            Right.Advance(Frames);
            Fade.Advance(Frames);
        }
    } Level;
    // Its place among the playing voices, what its commands left to do, and where its settings,
    // its report and its filters' and route's state are kept.
    struct TLife {
        std::uint64_t Serial = 0;
        std::int64_t RestartFrame = 0;
        TParams* Params = nullptr;
        TReport* Report = nullptr;
        TVoiceFilter* Filter = nullptr;
        TVoiceRoute* Route = nullptr;
        std::int32_t ActiveIndex = -1;
        std::uint32_t Slot = 0;
        std::uint32_t RouteSequence = 0; // of the route taken; 0: none, mixed by its own gains
        TAfter After = TAfter::Nothing; // what the end of the current fade-out leads to
        // Whether its filters are looked at each block: set when it starts with filters, and
        // while one is heard. A voice without them touches nothing of them.
        bool Filtered = false;
    } Life;
};

// A voice's low-pass and high-pass, and the resonances and cutoffs last taken from the main
// thread. Apart from the voice, with its route: what every voice reads each block fits in four
// cache lines.
struct TMixer::TVoiceFilter {
    TFilterParams* Params = nullptr;
    TFilterStage Low, High;
    std::uint64_t ResonanceBits = 0, CutoffBits = 0;
    bool Heard = false; // in the last block
};

// A voice with sends: per output channel the gains of its left and right channel, ramping
// together to the route last taken from the main thread, and the channels it may be heard in.
struct TMixer::TVoiceRoute {
    TRouteParams* Params = nullptr;
    TRamp Gains[2 * MaxOutputChannels];
    std::uint8_t Live[MaxOutputChannels] = {};
    int LiveCount = 0;
};

// A filtered voice waiting for the batch's filters: its channels' rows and its gains and fade as
// they stood when the block began, to weight it with once filtered.
struct TMixer::TBatchVoice {
    TVoice* Voice;
    float* Rows; // one per channel
    TVoice::TLevel Level;
    int Frames;
};

struct TMixer::TChunk {
    TVoice Voices[ChunkVoices];
    TParams Params[ChunkVoices];
    TFilterParams FilterParams[ChunkVoices];
    TReport Reports[ChunkVoices];
    TRouteParams RouteParams[ChunkVoices];
    TVoiceFilter Filters[ChunkVoices];
    TVoiceRoute Routes[ChunkVoices];
    static_assert(sizeof(TVoice) == 4 * 64, "a voice's block reads four cache lines");
};

} // namespace audio
